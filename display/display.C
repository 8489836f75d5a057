// Result display.
#include "../analysis/event_record.h"

void draw_results(const HistogramSet &)
{
}
