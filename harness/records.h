#pragma once

#include <string>
#include <string_view>

namespace parvex::testing {

// What rsyslog puts before nginx's message when it forwards it.
inline constexpr std::string_view kForwarderPrefix = "<190>Dec 14 09:50:00 web1 ";

// The fields of one access-log record as the web server writes them.
struct Record {
  std::string webserver = "site1";
  std::string ip1 = "192.0.2.10";
  std::string ip2 = "0.0.0.0";
  std::string user = "-";
  std::string date = "14/Dec/2023:09:50:00 +0100";
  std::string method = "GET";
  std::string path = "/shop/item.php?id=7";
  std::string version = "HTTP/1.1";
  std::string status = "200";
  std::string bytes = "5120";
  std::string referer = "-";
  std::string agent = "agent/1.0";
  std::string forwarded = "198.51.100.7";
  std::string cache_status = "HIT";

  // One line as a syslog forwarder relays it, without the newline.
  std::string line(std::string_view prefix = kForwarderPrefix) const;
  // The same line and its newline at the end of `out`, for long streams.
  void append_line(std::string& out, std::string_view prefix = kForwarderPrefix) const;
};

}  // namespace parvex::testing
