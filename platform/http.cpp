/*
 * Sends one blocking HTTP(S) request per call with libcurl and returns an HttpResponse instead of
 * throwing. http_request first rejects headers that could break the request, initializes libcurl
 * once per process, builds a fresh easy handle and header list, and applies the shared CA file
 * under g_ca_mutex. on_body appends the body to the response; a transport failure is mapped by
 * kind_of to an error_kind and drops any partial body. An HTTP error status still counts as
 * answered.
 */
#include "platform/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tavro::platform {
namespace {

std::once_flag g_curl_once;
// Guards g_extra_ca, which set_extra_ca_file may change while other threads send requests.
std::mutex g_ca_mutex;
std::string g_extra_ca;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning the full byte count tells libcurl the chunk was taken; any other value aborts the
  // transfer.
  return size * count;
}

// Groups libcurl codes into the kinds callers compare against; a code not listed becomes
// "HTTPError".
std::string kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "TimeoutError";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "InvalidURL";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "SSLError";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "ConnectionError";
    default:
      return "HTTPError";
  }
}

bool has_line_break(const std::string& s) {
  return s.find('\r') != std::string::npos || s.find('\n') != std::string::npos;
}

}  // namespace

void set_extra_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_extra_ca = path;
}

HttpResponse http_request(const HttpRequest& request) {
  HttpResponse r;
  // A CR or LF in any header would let an outside value split the request.
  for (const auto& [name, value] : request.headers) {
    // A colon in a name is refused too, because the name and value are joined with ": " below and
    // a colon would move the split.
    if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      r.error_kind = "InvalidHeader";
      r.error_message = "header contains a line break: " + name;
      return r;
    }
  }
  // curl_global_init is not thread-safe, so call_once keeps concurrent first requests from running
  // it twice.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error_kind = "ConnectionError";
    r.error_message = "curl init failed";
    return r;
  }
  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip on larger bodies.
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The path goes out as built: no "/./" or "/../" merged away into another resource's path.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // CUSTOMREQUEST sends the method as given; for HEAD, NOBODY is needed as well so libcurl does
  // not wait for a body that never comes.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // POSTFIELDS does not copy the data; request is held by reference for the whole call, so the
    // body outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // The limit covers the whole transfer; the request's default is 10000 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which is required when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Other schemes are refused and come back as "InvalidURL" through CURLE_UNSUPPORTED_PROTOCOL.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    // libcurl copies option strings, so the path may change after the lock is released.
    if (!g_extra_ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, g_extra_ca.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    long status = 0;
    // Any status, including 404 or 500, counts as answered; callers check status themselves.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.answered = true;
    r.status = static_cast<int>(status);
  } else {
    r.error_kind = kind_of(code);
    r.error_message = curl_easy_strerror(code);
    // Bytes received before the failure are dropped, so a failed response always has an empty
    // body.
    r.body.clear();
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

}  // namespace tavro::platform
