// What the resume file records of the run being prepared.
#pragma once

#include "download/download_global_data.h"
#include "download/resume_file.h"

ResumeParameters resumeParametersOf(DownloadGlobalData& data);
