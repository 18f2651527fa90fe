/*
 * Holds the single process-wide prepush record that the prepush code shares.
 */
#include "app/prepush/PrepushReport.h"

PrepushReportCell g_PrepushReport;
