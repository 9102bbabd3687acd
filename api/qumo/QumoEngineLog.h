// The engine's own log lines carry "QumoCloud" as their source file.
#pragma once

#include "basic/utils/zog_logger.h"

#define QUMO_ENGINE_LOG(level, ...) zof_logger_print((level), "QumoCloud", __LINE__, __FUNCTION__, __VA_ARGS__)
