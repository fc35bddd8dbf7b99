#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "http/destination.h"
#include "http/http.h"

namespace vellumark::http {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// What the callbacks of one transfer share with send().
struct Transfer {
  std::stop_token stop;
  std::size_t max_body_bytes = 0;
  Response response;
  int head_status = 0;     // the status line of the head being read
  bool head_done = false;  // a final (non-1xx) head has ended
  bool too_long = false;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// "HTTP/1.1 200 OK", "HTTP/2 404": the three digits after the first blank, or 0.
int parse_status_line(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->head_done) return length;  // trailers of a chunked body
  const std::string_view line = trim(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    transfer->head_status = parse_status_line(line);
    transfer->response.headers.clear();
  } else if (line.empty()) {
    if (transfer->head_status >= 200) {
      transfer->response.status = transfer->head_status;
      transfer->head_done = true;
    }
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return length;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->response.body.size() + length > transfer->max_body_bytes) {
    transfer->too_long = true;
    return 0;  // anything but `length` ends the transfer
  }
  transfer->response.body.append(data, length);
  return length;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// CR, LF or NUL in a header would end it early and let its value add headers of its own.
bool is_header_safe(std::string_view text) {
  constexpr std::string_view kUnsafe("\r\n\0", 3);
  return text.find_first_of(kUnsafe) == std::string_view::npos;
}

// Appends "Name: value" to `list`; false when out of memory.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

Status configure(CURL* easy, const Request& request, Transfer& transfer, HeaderList& headers, char* error_text) {
  for (const Header& header : request.headers) {
    if (header.name.empty() || !is_header_safe(header.name) || !is_header_safe(header.value) ||
        header.name.find(':') != std::string::npos) {
      return Error(fmt::format("invalid header {}", header.name));
    }
  }
  // Without "Expect:" libcurl holds a larger body back until the server says "100 Continue".
  if (!append_header(headers, "Expect:")) return Error("out of memory");
  if (request.body) {
    if (!append_header(headers, "Content-Type: " + request.body->content_type)) return Error("out of memory");
  } else if (request.method == Method::kPost) {
    // libcurl would name a form type for a POST without a body.
    if (!append_header(headers, "Content-Type:")) return Error("out of memory");
  }
  for (const Header& header : request.headers) {
    if (!append_header(headers, header.name + ": " + header.value)) return Error("out of memory");
  }

  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())));
  // A proxy is never asked for this machine, whatever the environment names: it would read a
  // plain request, secrets and all, and reach its own loopback, not ours. An empty name turns
  // off every proxy, those of the environment too; other hosts keep libcurl's reading of it.
  if (is_loopback_destination(request.url)) set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  // Through an https_proxy the proxy's answer to CONNECT ("200 Connection established") comes
  // first; it says nothing of the server's answer and must not be read as its head.
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_cb));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_cb));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  switch (request.method) {
    case Method::kGet:
      set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
      break;
    case Method::kPost:
      set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
      break;
    case Method::kPatch:
    case Method::kDelete:
      set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(request.method).data()));
      break;
  }
  if (request.body) {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->bytes.size())));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->bytes.data()));
  } else if (request.method == Method::kPost) {
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
  }
  if (!ok) return Error("this libcurl lacks an option the client needs");
  return ok_status();
}

// Runs the transfer on a multi handle of its own so that a raised stop token wakes the wait at
// once; libcurl's progress callback alone may be an idle second late.
Result<CURLcode> perform(CURL* easy, const std::stop_token& stop) {
  Multi multi(curl_multi_init());
  if (!multi) return Error("out of memory");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return Error("out of memory");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};
  // Destroyed first: once gone, nothing wakes a multi handle about to be cleaned up.
  std::stop_callback wake(stop, [handle = multi.get()] { curl_multi_wakeup(handle); });

  while (!stop.stop_requested()) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code != CURLM_OK) return Error(curl_multi_strerror(code));
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      if (message == nullptr || message->msg != CURLMSG_DONE) return Error("transfer ended without a result");
      return message->data.result;
    }
    code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (code != CURLM_OK) return Error(curl_multi_strerror(code));
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  return "GET";
}

Status global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Error(fmt::format("Failed to set up libcurl: {}", curl_easy_strerror(result)));
  return ok_status();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  for (const Header& header : headers) {
    if (same(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::string> Response::text() const {
  if (body_error) return std::nullopt;
  return decode_text(body, header("Content-Type").value_or(""));
}

Result<Response> send(const Request& request, std::stop_token stop) {
  VM_TRY(global_init());
  Easy easy(curl_easy_init());
  if (!easy) return Error("Failed to create HTTP client");
  Transfer transfer;
  transfer.stop = stop;
  transfer.max_body_bytes = request.max_body_bytes;
  HeaderList headers;
  char error_text[CURL_ERROR_SIZE] = {};
  VM_TRY(configure(easy.get(), request, transfer, headers, error_text));

  Result<CURLcode> code = perform(easy.get(), stop);
  if (!code.ok()) return std::move(code).error();
  if (stop.stop_requested()) return Error("request cancelled");

  // libcurl's own record of the final status must agree with the head the callback kept. It stays
  // 0 while no head came from the server itself (a tunnel refused, or closed before TLS or before
  // the answer): that is a failed send, whatever a proxy said on the way.
  long final_status = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &final_status) != CURLE_OK) final_status = 0;
  const bool answered = transfer.head_done && final_status == transfer.response.status;
  if (*code == CURLE_OK) {
    if (!answered) return Error("no response head from the server");
    return std::move(transfer.response);
  }

  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(*code);
  if (!answered) return Error(detail);
  Response partial = std::move(transfer.response);
  partial.body_error = transfer.too_long ? fmt::format("body longer than {} bytes", request.max_body_bytes) : detail;
  return partial;
}

}  // namespace vellumark::http
