/*
 * Sets up a throwaway nginx for tests inside the object's temporary directory. The constructor
 * calls openssl three times through run() to make a CA, a key and a signed server certificate. It
 * then builds nginx.conf from a fixed template plus the caller's locations and fills in the
 * placeholders with substitute(). Finally it starts nginx in the foreground and waits for both
 * ports to accept connections. The accessors only compose paths and URLs from the directory and
 * the two ports fixed at construction.
 */
#include "tests/support/nginx_server.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// Runs one command in `dir` with its error output going to openssl.log and allows 60 seconds. Any
// result from wait other than 0 throws with the first two words of the command and the contents of
// that log.
void run(const std::vector<std::string>& argv, const std::string& dir) {
  ChildProcess p(ChildProcess::Options{argv, {}, dir, "", dir + "/openssl.log"});
  if (p.wait(std::chrono::seconds(60)) != 0) {
    throw std::runtime_error("command failed: " + argv[0] + " " + argv[1] + ": " + readFile(dir + "/openssl.log"));
  }
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it.
void makeCertificates(const TempDir& dir) {
  const std::string d = dir.path();
  dir.write("server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "basicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n");
  // Makes a self-signed CA with an unencrypted P-256 key, valid for two days.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Host Agent Test CA"},
      d);
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
       "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
      d);
  // Signs the CSR with the CA and takes the SAN and key-usage extensions from server.ext.
  run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
       "server.pem", "-days", "2", "-extfile", "server.ext"},
      d);
}

// Replaces {DIR}, {HTTP_PORT} and {HTTPS_PORT}.
std::string substitute(std::string text, const std::string& dir, int httpPort, int httpsPort) {
  const std::pair<std::string, std::string> values[] = {
      {"{DIR}", dir}, {"{HTTP_PORT}", std::to_string(httpPort)}, {"{HTTPS_PORT}", std::to_string(httpsPort)}};
  for (const auto& [key, value] : values) {
    // The search restarts past the inserted value, so a value that itself contains the key is not
    // replaced again. For example, "{DIR}/a {DIR}" with dir "/t" becomes "/t/a /t".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

}  // namespace

NginxServer::NginxServer(std::string_view locations) {
  const std::string d = dir_.path();
  ::chmod(d.c_str(), 0755);
  makeCertificates(dir_);
  // Writing a placeholder file is what creates the html docroot directory.
  dir_.write("html/.keep", "");
  ::chmod((d + "/html").c_str(), 0755);
  httpPort_ = freeLoopbackPort();
  httpsPort_ = freeLoopbackPort();
  while (httpsPort_ == httpPort_) httpsPort_ = freeLoopbackPort();
  // master_process off keeps nginx a single process. Every temp path, log and pid file points into
  // {DIR}, so the server writes only inside its own directory.
  std::string conf = R"(master_process off;
error_log {DIR}/error.log;
pid {DIR}/nginx.pid;
events { worker_connections 64; }
http {
  default_type text/plain;
  client_body_temp_path {DIR}/client_body;
  proxy_temp_path {DIR}/proxy;
  fastcgi_temp_path {DIR}/fastcgi;
  uwsgi_temp_path {DIR}/uwsgi;
  scgi_temp_path {DIR}/scgi;
  log_format probe '$request_method $request_uri $server_protocol $status $sent_http_content_encoding';
  access_log {DIR}/access.log probe;
  server {
    listen 127.0.0.1:{HTTP_PORT};
    listen 127.0.0.1:{HTTPS_PORT} ssl http2;
    server_name localhost;
    ssl_certificate {DIR}/server.pem;
    ssl_certificate_key {DIR}/server.key;
    root {DIR}/html;
)";
  conf += locations;
  conf += "\n  }\n}\n";
  conf = substitute(std::move(conf), d, httpPort_, httpsPort_);
  dir_.write("nginx.conf", conf);
  process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, {}, d, "", d + "/stderr.log"});
  // HTTPS is checked only after HTTP answers, and with a shorter limit.
  if (!waitForPort(httpPort_, std::chrono::seconds(20)) || !waitForPort(httpsPort_, std::chrono::seconds(5))) {
    throw std::runtime_error("nginx did not start: " + readFile(d + "/stderr.log") + readFile(d + "/error.log"));
  }
}

// Stops nginx explicitly before dir_ is destroyed, since nginx writes its logs and pid file into
// that directory.
NginxServer::~NginxServer() { process_.reset(); }

std::string NginxServer::httpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

std::string NginxServer::httpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + std::string(path);
}

std::string NginxServer::caFile() const { return dir_.path() + "/ca.pem"; }

std::string NginxServer::docroot() const { return dir_.path() + "/html"; }

// Sets mode 0644 after writing, so the served file is world-readable whatever mode the write
// produced.
void NginxServer::writeFile(const std::string& name, const std::string& content) const {
  dir_.write("html/" + name, content);
  ::chmod((docroot() + "/" + name).c_str(), 0644);
}

std::string NginxServer::accessLog() const { return readFile(dir_.path() + "/access.log"); }

}  // namespace testsupport
