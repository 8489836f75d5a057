// The engine of a full-statistics run: everything of a run that is not the analysis of a chunk,
// in one translation unit, so that ACLiC builds the library and its dictionary from here. Each
// concern is a header and a source of its own; the interpreter sees the headers, the compiler the
// whole engine. Nothing here knows what a chunk computes.
#include "checkpoint.h"
#include "copies.h"
#include "crash_notes.h"
#include "destinations.h"
#include "inputs.h"
#include "paths.h"
#include "plan.h"
#include "pool.h"
#include "report.h"
#include "results_file.h"
#include "results_names.h"
#include "run_error.h"
#include "say.h"
#include "text.h"
#include "worker.h"

#ifndef __CLING__
#include "checkpoint.C"
#include "copies.C"
#include "crash_notes.C"
#include "destinations.C"
#include "inputs.C"
#include "paths.C"
#include "plan.C"
#include "pool.C"
#include "report.C"
#include "results_file.C"
#include "worker.C"
#endif
