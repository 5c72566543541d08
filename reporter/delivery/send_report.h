// The third stage of a delivery: the job's body posted to the crash server (winhttp_client.h),
// attempt after attempt, each answer read (server_answer.h) and written into the record, until the
// report is delivered, refused, or the deadline ends; a body too large, or cut under a large body,
// goes again as the minidump alone. The outcome is recorded and the report moved (record_outcome.h).
#pragma once

#include "delivery/delivery_job.h"

// Sends the job's report until it is delivered, refused, or its deadline ends, and records the
// outcome. Memory running out anywhere on the way ends the job as retry_later, never the reporter.
void SendCaught(DeliveryJob* job);
