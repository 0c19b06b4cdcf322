#pragma once
#include <stdexcept>
#include <string>

namespace tavro::installer {

// A condition that makes the run pointless; the message is Chinese and shown to the user.
// It never carries a secret.
struct InstallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value outside what an operation accepts (the join scope).
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A branch of the product that this build does not have yet.
struct NotYetAvailableError : std::runtime_error {
  explicit NotYetAvailableError(const std::string& what)
      : std::runtime_error(what + " 功能在此版本中尚未提供") {}
};

// The type name shown in the failure record ("InstallError: ...").
std::string error_type_name(const std::exception& e);

}  // namespace tavro::installer
