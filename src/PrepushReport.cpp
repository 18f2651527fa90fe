/*
 * Defines the process-wide record cell that the header declares extern.
 */
#include "PrepushReport.h"

PrepushReportCell g_PrepushReport;
