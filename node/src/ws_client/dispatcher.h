// The dispatcher's admission step, on its own so that whatever stands in for the dispatcher
// around a job starts it the same way.
#pragma once

#include "node/src/backend/abort.h"
#include "node/src/backend/inference_job.h"
#include "platform/runtime.h"

namespace velloc::node {

// Admission of one inference job that the session's limit has let in: counts it in
// job.running, then enters it in job.jobs and starts it on the next worker thread of `runtime`
// (start_inference_job). The caller looked at the limit just before; only admission raises
// the count, so a job ending in between only makes that look stricter than needed. Returns the
// job's abort handle. Implemented in dispatcher.cpp.
AbortHandle admit_inference_job(InferenceJob job, rt::Runtime& runtime);

}  // namespace velloc::node
