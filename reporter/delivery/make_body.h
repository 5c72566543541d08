// The second stage of a delivery: the body of one attempt, made from the held report's files as
// its manifest describes them, with the settings' fields and server, whole or the minidump alone.
#pragma once

#include "delivery/delivery_job.h"
#include "delivery/upload_body.h"

// The body of the job's report (or its minidump alone), its plain size held to max_bytes before
// anything is read. The report's files are open only while it is made. `*lacks_dump`: the manifest
// names a minidump that could not be opened; then nothing is read. The fields the form leaves out
// go into the job's record, written with its next save. Memory running out ends as a reason.
BodyBuild MakeBody(DeliveryJob* job, bool minidump_only, UploadBody* body, bool* lacks_dump);
