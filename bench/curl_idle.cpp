// curl_idle: a process that has initialised libcurl and does nothing else,
// the floor for the agent's memory. Sleeps until a signal ends it.
#include <curl/curl.h>
#include <unistd.h>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  for (;;) ::pause();
}
