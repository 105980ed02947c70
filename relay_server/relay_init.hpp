#pragma once
// zorvane-relay --init DIR --public HOST:PORT [--group NAME]: everything a
// relay needs, made in DIR, so that nobody has to make a certificate, a key,
// a token and a configuration by hand:
//   cert.pem   a self-signed ECDSA P-256 certificate for HOST (its subject
//              alternative name, a DNS name or an IP address), 0644;
//   key.pem    its key, 0600, or 0640 with group NAME (a service user's);
//   tokens     one random token (32 bytes, base64url), the key's mode and group;
//   relay.conf listening on PORT of every address, naming the three files by
//              absolute path; one already there that names them is kept as it
//              is (the Debian package ships one).
// Then it prints the certificate's pin and an owner invite, the one line that
// each application is given. A certificate, key or tokens file already in
// DIR changes nothing: one line names it, and the exit status is 2.

namespace zorvane::relay_server {

// True when the command line asks for --init (and so is run_init's).
bool wants_init(int argc, const char* const* argv);

// The whole of --init; returns the exit status: 0 done, 2 a usage error or a
// file already there (nothing changed), 1 a failure while writing (nothing
// left behind).
int run_init(int argc, const char* const* argv);

}  // namespace zorvane::relay_server
