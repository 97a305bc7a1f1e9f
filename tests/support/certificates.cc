// certificates.cc -- DSA test certificates made with the openssl command line.
#include "tests/support/certificates.h"

#include <cstdlib>
#include <memory>

namespace txtest {

namespace {

// Runs a shell command with its output discarded and returns the std::system status, which is
// nonzero when the command fails.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

const Certificates& certificates() {
  // The certificates are built once, on the first call, and kept for the whole run; later calls
  // return the same object.
  static const std::unique_ptr<Certificates> made = [] {
    auto c = std::make_unique<Certificates>();
    const std::string d = c->dir.path() + "/";
    // Every step runs inside the temporary directory, so the relative file names land there.
    const std::string ossl = "cd '" + d + "' && openssl ";
    // All keys share the DSA parameters made by the first step. The CA signs the console request,
    // while the stranger certificate signs itself.
    const char* steps[] = {
        "genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
        "-pkeyopt dsa_paramgen_q_bits:256 -out p.pem",
        "genpkey -paramfile p.pem -out ca.key",
        "req -x509 -new -key ca.key -subj /CN=TestCA -days 30 -out ca.pem",
        "genpkey -paramfile p.pem -out console.key",
        "req -new -key console.key -subj /CN=console -out console.csr",
        "x509 -req -in console.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
        "-out console.crt",
        "genpkey -paramfile p.pem -out self.key",
        "req -x509 -new -key self.key -subj /CN=stranger -days 30 -out self.crt",
        "pkey -in console.key -aes256 -passout pass:secret -out console_enc.key",
    };
    c->ok = true;
    // After the first failing step, the rest are skipped and ok stays false, which leaves all the
    // strings empty.
    for (const char* step : steps)
      if (c->ok && run(ossl + step) != 0) c->ok = false;
    if (c->ok) {
      c->ca = read_file(d + "ca.pem");
      // Each chain is a certificate followed by its key, in one text.
      c->signed_chain = read_file(d + "console.crt") + read_file(d + "console.key");
      c->self_signed_chain = read_file(d + "self.crt") + read_file(d + "self.key");
      c->encrypted_chain = read_file(d + "console.crt") + read_file(d + "console_enc.key");
    }
    return c;
  }();
  return *made;
}

}  // namespace txtest
