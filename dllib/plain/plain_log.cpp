/*
 * Accepts printf-style service-log lines and discards them, producing no output.
 */
#include "plain/plain_log.h"

void PlainLog(const char*, ...) {}
