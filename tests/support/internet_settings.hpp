#pragma once
// Windows only: the current user's Internet Settings (the connection
// settings that WinHTTP and WinINet read) set for one scope, in the form
// the system keeps them, and put back as they were afterwards. One scope at
// a time across the test processes of the machine: the others wait.

#include "support/windows_api.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlq::test {

class ScopedInternetSettings {
 public:
  struct Settings {
    bool use_proxy = true;     // "Use a proxy server"
    bool auto_detect = false;  // "Automatically detect settings"
    std::string proxy;         // the proxy servers
    std::string bypass;        // the hosts that bypass them
    std::string script;        // the address of a configuration script
  };

  explicit ScopedInternetSettings(const Settings& settings)
      : turn_(::CreateMutexA(nullptr, FALSE, "Local\\vlq-test-internet-settings")) {
    if (turn_ == nullptr) throw std::runtime_error("no mutex for the Internet Settings");
    const DWORD waited = ::WaitForSingleObject(turn_, 60000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      ::CloseHandle(turn_);
      throw std::runtime_error("the Internet Settings stayed in use");
    }
    old_ = read();
    write(blob(settings));
  }
  ~ScopedInternetSettings() {
    if (old_) {
      write(*old_);
    } else {
      ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kKey, kValue);
    }
    ::ReleaseMutex(turn_);
    ::CloseHandle(turn_);
  }
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

 private:
  static constexpr const char* kKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const char* kValue = "DefaultConnectionSettings";

  // The settings' binary form: a version, a change counter, the flags, then
  // each text with its length in front, then fields these tests leave zero.
  static std::vector<BYTE> blob(const Settings& s) {
    std::vector<BYTE> out;
    auto number = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto text = [&](const std::string& t) {
      number(static_cast<std::uint32_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    };
    number(0x46);
    number(1);
    number(0x1 | (s.use_proxy ? 0x2 : 0) | (s.script.empty() ? 0 : 0x4) |
           (s.auto_detect ? 0x8 : 0));
    text(s.proxy);
    text(s.bypass);
    text(s.script);
    out.resize(out.size() + 32, 0);
    return out;
  }
  static std::optional<std::vector<BYTE>> read() {
    DWORD size = 0;
    if (::RegGetValueA(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                       &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::vector<BYTE> value(size);
    if (::RegGetValueA(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, value.data(),
                       &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.resize(size);
    return value;
  }
  static void write(const std::vector<BYTE>& value) {
    if (::RegSetKeyValueA(HKEY_CURRENT_USER, kKey, kValue, REG_BINARY, value.data(),
                          static_cast<DWORD>(value.size())) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot write the Internet Settings");
    }
  }

  HANDLE turn_;
  std::optional<std::vector<BYTE>> old_;
};

}  // namespace vlq::test
