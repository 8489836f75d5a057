// Small tests of text that the engine's files share.
#ifndef VOSTREL_FULLSTATS_TEXT_H
#define VOSTREL_FULLSTATS_TEXT_H

#include <string>

namespace vostrel_impl {

inline bool starts_with(const std::string &text, const std::string &start)
{
   return text.compare(0, start.size(), start) == 0;
}

inline bool ends_with(const std::string &text, const std::string &end)
{
   return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace vostrel_impl

#endif
