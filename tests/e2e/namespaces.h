#pragma once

#include <gtest/gtest.h>

#include <string>

namespace parvex::e2e {

// Moves this process, before any thread exists, into private mount and
// network namespaces and puts empty file systems over every place the
// program uses: /run (and /var/run), /etc/velmorbase, /usr/share/velmorbase
// and /dev, which then holds the usual devices and no /dev/log. Every child
// started later inherits them, so nothing a test starts reaches the host's
// port 1823, its daemons' sockets or its configuration.
class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override;
};

// Why the tests cannot run here (not root, no unshare), or "". Each test
// skips itself with it: a skip in the global set-up would run no test and
// report every one as passed.
const std::string& namespaces_skip_reason();
// Why the namespaces are not usable although they could be, or "". A
// partial set-up fails the tests rather than skips them, since the
// namespaces may then no longer hide the host.
const std::string& namespaces_failure();

}  // namespace parvex::e2e
