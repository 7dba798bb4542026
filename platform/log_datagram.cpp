#include "platform/log_datagram.h"

#include <array>

namespace parvex {

namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// tm fields outside their range (never from localtime_r) still give two
// characters, so the header keeps its width.
void append_two_digits(std::string& out, int value, char pad) {
  if (value < 0 || value > 99) value = 0;
  out += value < 10 ? pad : static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// syslog() formats the timestamp in the C locale ("%h %e %T"), whatever
// the process's locale.
void append_timestamp(std::string& out, const std::tm& local) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const bool known_month = local.tm_mon >= 0 && local.tm_mon < 12;
  out += known_month ? kMonths[static_cast<std::size_t>(local.tm_mon)] : "???";
  out += ' ';
  append_two_digits(out, local.tm_mday, ' ');
  out += ' ';
  append_two_digits(out, local.tm_hour, '0');
  out += ':';
  append_two_digits(out, local.tm_min, '0');
  out += ':';
  append_two_digits(out, local.tm_sec, '0');
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    if (!is_control(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4U];
    out += kHex[byte & 0xfU];
  }
}

std::string log_datagram(const std::tm& local, std::string_view ident, pid_t pid, std::string_view message) {
  std::size_t controls = 0;
  for (const char c : message) controls += is_control(c) ? 1U : 0U;
  // Appended piece by piece: GCC 12 at -O3 warns, wrongly, of overlapping
  // copies in the operator+ chain.
  std::string pid_text;
  if (pid > 0) {
    pid_text += '[';
    pid_text += std::to_string(pid);
    pid_text += ']';
  }

  // "<14>" + "Mmm dd hh:mm:ss " + ident + "[pid]" + ": " + message
  std::string out;
  out.reserve(4 + 16 + ident.size() + pid_text.size() + 2 + message.size() + 3 * controls);
  out += "<14>";
  append_timestamp(out, local);
  out += ' ';
  out += ident;
  out += pid_text;
  out += ": ";
  append_escaped(out, message);
  return out;
}

}  // namespace parvex
