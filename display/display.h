// Result display: the five canvases of a run.
#ifndef VOSTREL_DISPLAY_H
#define VOSTREL_DISPLAY_H

#include "../analysis/event_record.h"

// Draws the spectra, the efficiency, the energy response and the angular deviation on canvases
// "c0", "c1", "c2", "c3" and "c6". Everything made here is left to the framework.
void draw_results(const HistogramSet &histograms);

#endif
