/*
 * Formats a Record as one text line: the prefix, a tag with the webserver, then the fields in
 * fixed order, with status, referer, agent and forwarded quoted and the cache status bracketed.
 */
#include "harness/records.h"

namespace parvex::testing {

std::string Record::line(std::string_view prefix) const {
  std::string out;
  append_line(out, prefix);
  // Drops the newline that append_line always ends with.
  out.pop_back();
  return out;
}

void Record::append_line(std::string& out, std::string_view prefix) const {
  out.append(prefix).append("nginxaccess: ngx[").append(webserver).append("] ");
  out.append(ip1).append(" ").append(ip2).append(" ").append(user).append(" [").append(date).append("] ");
  out.append(method).append(" ").append(path).append(" ").append(version);
  out.append(" \"").append(status).append("\" ").append(bytes);
  out.append(" \"").append(referer).append("\" \"").append(agent).append("\" \"").append(forwarded).append("\" [");
  out.append(cache_status).append("]\n");
}

}  // namespace parvex::testing
