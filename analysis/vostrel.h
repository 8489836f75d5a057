// The module's interface for compiled use: the entry function and the two geometric tests.
#ifndef VOSTREL_H
#define VOSTREL_H

#include "../selection/selection.h" // fv_shwr_vtx, match_e

// One complete run over the first 1000 events of the file: two counts on standard output, seven
// histograms left in the input file's directory, five canvases.
void vostrel(const char *filename);

#endif
