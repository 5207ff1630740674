// A real nginx for tests, on free loopback ports, with a certificate
// authority of its own.
//
//   testsupport::NginxServer nginx(R"(location /hello { return 200 "hi"; })");
//   GET nginx.httpUrl("/hello") or nginx.httpsUrl("/hello")
//
// The constructor makes a CA and a server certificate for 127.0.0.1 and
// localhost (openssl, EC keys), writes nginx.conf with one server block that
// listens on a plain port and on a TLS port with HTTP/2, puts `locations`
// inside that block ("{HTTP_PORT}", "{HTTPS_PORT}" and "{DIR}" in it replaced by the
// ports and the server's directory), and starts `nginx -g 'daemon off;'` as a single process.
// The server's root directory is docroot(); files written there with
// writeFile() are served. The access log records, per request,
// "$request_method $request_uri $server_protocol $status $sent_http_content_encoding".
// Throws std::runtime_error when nginx does not come up. The destructor stops
// nginx and removes its directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/support.h"

namespace testsupport {

class NginxServer {
 public:
  explicit NginxServer(std::string_view locations);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  // "http://127.0.0.1:PORT" + path and "https://127.0.0.1:PORT" + path.
  std::string httpUrl(std::string_view path = "/") const;
  std::string httpsUrl(std::string_view path = "/") const;
  // PEM file of the CA that signed the server certificate.
  std::string caFile() const;
  std::string docroot() const;
  // Writes docroot()/name.
  void writeFile(const std::string& name, const std::string& content) const;
  // The access log so far, one line per finished request.
  std::string accessLog() const;

 private:
  TempDir dir_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
