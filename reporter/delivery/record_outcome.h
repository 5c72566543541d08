// The last stage of a delivery: the record written into the held report's manifest, and the
// report moved by its handle into uploaded\ (delivered) or uploaded\failed_attempts\ (refused, or
// still failing at the deadline), under its own name or "name-2", "name-3"... The target keeps its
// newest reports (report/prune.h). A report is moved only once its outcome is in its manifest.
#pragma once

#include <string>

#include "delivery/delivery_job.h"

// Writes the job's record into its report's manifest. False (logged) when it cannot: that ends
// the job, for the record is what keeps a report from being sent twice.
bool SaveRecord(DeliveryJob* job);
// Gives a report written before reports had ids one, kept from then on (saved with the record).
void EnsureReportId(DeliveryJob* job);
// Moves the held report into uploaded\ (`delivered`) or failed_attempts\. Returns the new path,
// or an empty text when it could not be moved (logged); the report then stays.
std::wstring MoveReport(DeliveryJob* job, bool delivered);
// Records `result` with `reason` as the job's outcome, then moves the report where the outcome
// sends it (a report already in failed_attempts stays there unless delivered), and logs it.
// Returns `result`.
UploadResult RecordOutcome(DeliveryJob* job, UploadResult result, const std::string& reason);
