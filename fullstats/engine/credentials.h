// Access tokens and passwords in names of remote files (root://user:password@host//file?authz=TOKEN)
// are the user's keys: what the command says and what its results hold show the name without them.
#ifndef VOSTREL_FULLSTATS_CREDENTIALS_H
#define VOSTREL_FULLSTATS_CREDENTIALS_H

#include <cstring>
#include <string>

namespace vostrel_impl {

constexpr const char *kHidden = "***";

// Whether the URL that `text` holds from `at` on has ended there: at a space, a quote or a
// separator of the text around it, or a colon that ends a name in a message ("URL: why").
inline bool url_ends(const std::string &text, std::size_t at)
{
   if (at >= text.size())
      return true;
   const char c = text[at];
   return std::strchr(" \t\r\n\"'`;,()<>", c) || (c == ':' && (at + 1 == text.size() || text[at + 1] == ' '));
}

// `text` with every URL's password (user:PASSWORD@) and query (?...) shown as kHidden.
inline std::string without_credentials(const std::string &text)
{
   std::string out;
   std::size_t at = 0;
   for (std::size_t scheme; (scheme = text.find("://", at)) != std::string::npos;) {
      std::size_t end = scheme + 3;
      while (!url_ends(text, end))
         ++end;
      std::string url = text.substr(scheme + 3, end - scheme - 3);
      const std::size_t path = url.find('/'), user = url.find('@');
      if (user != std::string::npos && user < path) {
         const std::size_t colon = url.find(':');
         if (colon < user)
            url.replace(colon + 1, user - colon - 1, kHidden);
      }
      if (const std::size_t query = url.find('?'); query != std::string::npos) {
         const std::size_t anchor = url.find('#', query);
         url.replace(query + 1, (anchor == std::string::npos ? url.size() : anchor) - query - 1, kHidden);
      }
      out += text.substr(at, scheme + 3 - at) + url;
      at = end;
   }
   return out + text.substr(at);
}

} // namespace vostrel_impl

#endif
