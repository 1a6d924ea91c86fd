/* logger.h - threshold and reporter for log records. A record of level L is
 * emitted when logger_level >= L, by one call of logger_reporter. */
#ifndef LOGGER_H
#define LOGGER_H

#include "platform_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*logger_report_fn)(int level, const char *file, const char *function, int line, const char *message);
/* Starts at 0. */
PLATFORM_API extern int logger_level;
/* Starts as a reporter writing one line to standard error. */
PLATFORM_API extern logger_report_fn logger_reporter;
/* The part of path after its last '/'. */
PLATFORM_API const char *logger_strip(const char *path);

#ifdef __cplusplus
}
#endif
#endif
