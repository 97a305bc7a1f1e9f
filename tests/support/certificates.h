// certificates.h -- test support: DSA certificates made once per test run with the openssl
// command line: a CA, a console certificate signed by it, a self-signed one, and the signed
// one with a pass-phrase-protected key.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace txtest {

struct Certificates {
  Temp_Dir dir;
  bool ok = false;
  std::string ca;                 // the CA certificate
  std::string signed_chain;       // console certificate + its key
  std::string self_signed_chain;  // self-signed certificate + its key
  std::string encrypted_chain;    // console certificate + its key encrypted with "secret"
};

const Certificates& certificates();

}  // namespace txtest

#define REQUIRE_CERTIFICATES()       \
  if (!txtest::certificates().ok) \
  GTEST_SKIP() << "the openssl command line could not make certificates"
