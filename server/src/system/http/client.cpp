// The transfer: one easy handle driven through a multi handle on the calling thread, so the call
// can return after the head and go on with the body as its reader asks.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"
#include "system/http/http.h"
#include "system/http/internal/checks.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long the transfer loop waits for the socket before it looks at the stop flag and limits.
constexpr std::chrono::milliseconds kLookEvery{200};
// Bytes libcurl reads from the socket at once: a long stream takes fewer wakes and lines cut by a
// buffer's end.
constexpr long kReceiveBuffer = 256L * 1024;
// A head larger than this is no HTTP server's answer.
constexpr std::size_t kHeadCap = std::size_t{1} << 20;
// Once the reader has ended the body early, bytes that have come already are dropped up to this
// many, so a body they complete leaves its connection to the next request.
constexpr std::size_t kDropForReuse = std::size_t{64} << 10;
// What libcurl holds of a paused transfer's decoded body before it fails it.
constexpr std::size_t kCurlPauseHold = std::size_t{64} << 20;

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

struct Reply::Transfer {
    enum class Sink { Head, Whole, Lines };

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::atomic<bool> busy{false};
    char error_text[CURL_ERROR_SIZE] = {};

    // The call in progress.
    Request request;
    curl_slist* header_list = nullptr;
    std::string no_proxy;
    bool attached = false;
    Sink sink = Sink::Head;
    bool head_final = false;
    bool location_seen = false;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    int status = 0;
    std::string head;
    Clock::time_point started;
    Clock::time_point last_byte;
    Body* whole = nullptr;
    const std::function<bool(std::string_view)>* on_line = nullptr;
    const std::function<bool()>* caught_up = nullptr;
    std::string partial;                 // the start of a line whose end has not come yet
    std::string early;                   // body bytes that came before the reader chose, up to kReceiveBuffer
    bool enough = false;                 // the reader ended the body early: the transfer's end is no failure
    std::size_t dropped = 0;             // bytes taken after that and thrown away
    std::optional<std::string> failure;  // why a callback ended the transfer
    std::exception_ptr thrown;

    ~Transfer() {
        detach();
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    Status ensure_handles() {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (multi == nullptr) multi = curl_multi_init();
        if (easy == nullptr) easy = curl_easy_init();
        if (multi == nullptr || easy == nullptr) return fail("Could not start libcurl");
        return {};
    }

    Status start(Request&& asked) {
        MV_TRY(internal::check_request(asked));
        MV_TRY(ensure_handles());
        request = std::move(asked);
        sink = Sink::Head;
        head_final = location_seen = paused = done = enough = false;
        dropped = 0;
        result = CURLE_OK;
        status = 0;
        head.clear();
        partial.clear();
        early.clear();
        whole = nullptr;
        on_line = nullptr;
        caught_up = nullptr;
        failure.reset();
        thrown = nullptr;
        error_text[0] = '\0';

        // "Expect:" keeps curl from waiting on a "100 Continue" that many servers never send.
        MV_TRY(append_header("Expect:"));
        for (const Header& header : request.headers)
            MV_TRY(append_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value));
        no_proxy = internal::no_proxy_list();

        CURL* c = easy;
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        if (request.max_redirects > 0) {
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        }
        if (request.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (request.method != "GET" || !request.body.empty()) {
            if (!request.body.empty() || request.method == "POST") {
                curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            }
            if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.connect_limit)
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<long long>(request.connect_limit->count(), 1)));
        if (request.whole_limit)
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(std::max<long long>(request.whole_limit->count(), 1)));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::take_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::take_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);

        if (const CURLMcode code = curl_multi_add_handle(multi, c); code != CURLM_OK)
            return fail(curl_multi_strerror(code));
        attached = true;
        started = last_byte = Clock::now();
        MV_TRY(pump([this] { return head_final; }));
        head_final = true;  // an answer that ended without a body: its last head is the answer's
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<int>(code);
        return {};
    }

    Status append_header(const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list, line.c_str());
        if (grown == nullptr) return fail("Out of memory for the request's headers");
        header_list = grown;
        return {};
    }

    // Ends the transfer (a connection in the middle of an answer is closed, not kept).
    void detach() {
        if (attached) curl_multi_remove_handle(multi, easy);
        attached = false;
        if (header_list != nullptr) curl_slist_free_all(header_list);
        header_list = nullptr;
    }

    void release() {
        detach();
        request = Request{};  // the body may be large, and the stop flag is the caller's
        busy.store(false);
    }

    std::string transport_text(CURLcode code) const {
        std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        text = internal::without_secrets(std::move(text), request.url);
        const char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
            text = internal::without_secrets(std::move(text), effective);
        return utf8::lossy(text);
    }

    // Runs the transfer until `until` holds, the transfer ends, a reader ends it early, or the
    // stop flag or a limit ends it.
    template <class Until>
    Status pump(Until until) {
        for (;;) {
            if (failure) return fail(*failure);
            if (enough) return {};
            int running = 0;
            if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
                return fail(curl_multi_strerror(code));
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (failure) return fail(*failure);
            if (enough) return {};
            if (done) {
                // A body that broke off before the reader chose fails its read, not the head.
                const bool body_to_come = sink == Sink::Head && head_final;
                if (result != CURLE_OK && !body_to_come) return fail(transport_text(result));
                return {};
            }
            if (until()) return {};
            MV_TRY(check_limits());
            if (caught_up != nullptr && !reader_caught_up()) return failure ? fail(*failure) : Status();
            const auto wait = next_look();
            if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
                code != CURLM_OK)
                return fail(curl_multi_strerror(code));
        }
    }

    Status check_limits() const {
        if (request.stop != nullptr && request.stop->load(std::memory_order_relaxed))
            return fail("The request was stopped");
        if (request.stop_when && request.stop_when()) return fail("The request was stopped");
        const auto now = Clock::now();
        if (!head_final && request.head_limit && now - started >= *request.head_limit)
            return fail("The response head did not arrive within " + internal::describe(*request.head_limit));
        if (head_final && request.idle_limit && now - last_byte >= *request.idle_limit)
            return fail("The response stalled: no data for " + internal::describe(*request.idle_limit));
        if (request.deadline && now >= *request.deadline) return fail("The request ran out of time");
        return {};
    }

    // The wait until the next look: shorter when a limit falls due sooner.
    std::chrono::milliseconds next_look() const {
        auto wait = kLookEvery;
        const auto now = Clock::now();
        const auto until = [&](Clock::time_point due) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
            wait = std::clamp(left, std::chrono::milliseconds(1), wait);
        };
        if (!head_final && request.head_limit) until(started + *request.head_limit);
        if (head_final && request.idle_limit) until(last_byte + *request.idle_limit);
        if (request.deadline) until(*request.deadline);
        return wait;
    }

    static std::size_t take_header(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    }

    std::size_t header_line(std::string_view line) {
        if (head_final) return line.size();  // trailers of a chunked body
        last_byte = Clock::now();
        if (line.starts_with("HTTP/")) {
            head.clear();
            location_seen = false;
        }
        if (head.size() + line.size() > kHeadCap) {
            failure = "The response head is larger than " + std::to_string(kHeadCap) + " bytes";
            return 0;
        }
        head.append(line);
        if (starts_with_ascii_nocase(line, "location:")) location_seen = true;
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            // A provisional answer, or a redirect curl goes on to follow, is not the answer.
            const bool followed = request.max_redirects > 0 && location_seen && code / 100 == 3;
            if (code / 100 != 1 && !followed) head_final = true;
        }
        return line.size();
    }

    static std::size_t take_body(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->body_bytes(std::string_view(data, size * count));
    }

    std::size_t body_bytes(std::string_view bytes) {
        if (failure) return 0;
        if (enough) return drop(bytes.size());
        head_final = true;
        if (sink == Sink::Head) {
            // The reader has not chosen yet. A little is kept here, so a body that came with its
            // head lets the transfer end at once; beyond that curl keeps the bytes until it has.
            // Curl holds a paused body only up to its own limit (64 MiB), which one read of a
            // compressed body can pass: so a body a whole read cuts is kept here up to its cap.
            if (bytes.size() <= static_cast<std::size_t>(kReceiveBuffer) - early.size() ||
                (cut_after_decoding() && early.size() < request.body_cap)) {
                early.append(bytes);
                return bytes.size();
            }
            paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        return hand_on(bytes);
    }

    // Body bytes to the reader's sink.
    std::size_t hand_on(std::string_view bytes) {
        last_byte = Clock::now();
        try {
            if (sink == Sink::Whole ? keep_whole(bytes) : split_lines(bytes)) return bytes.size();
        } catch (...) {
            thrown = std::current_exception();
            failure = "The reader of the response failed";
            return 0;
        }
        return enough && !failure ? drop(bytes.size()) : 0;
    }

    // Past the cap the transfer is ended, and its connection with it.
    std::size_t drop(std::size_t size) {
        if (size > kDropForReuse - dropped) return 0;
        dropped += size;
        return size;
    }

    // After an early end: one more turn without waiting takes what has come of the body, so a body
    // complete by then lets its connection be kept.
    void settle() {
        if (done || failure) return;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                done = true;
                result = message->data.result;
            }
        }
    }

    bool keep_whole(std::string_view bytes) {
        const std::size_t room = request.body_cap - whole->bytes.size();
        if (bytes.size() <= room) {
            whole->bytes.append(bytes);
            return true;
        }
        if (request.over_cap == OverCap::Fail) {
            failure = "The response body is larger than " + std::to_string(request.body_cap) + " bytes";
            return false;
        }
        whole->bytes.append(bytes.substr(0, room));
        whole->cut = true;
        enough = true;
        return false;
    }

    bool line_too_long() {
        failure = "A line of the response is longer than " + std::to_string(request.line_cap) + " bytes";
        return false;
    }

    bool deliver(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > request.line_cap) return line_too_long();
        if (!(*on_line)(line)) {
            enough = true;
            return false;
        }
        return true;
    }

    // False when the reader ends the read here or fails (the failure then set).
    bool reader_caught_up() {
        try {
            if ((*caught_up)()) return true;
            enough = true;
        } catch (...) {
            thrown = std::current_exception();
            failure = "The reader of the response failed";
        }
        return false;
    }

    // Whole lines go to the reader straight from curl's buffer; only a line cut by the end of a
    // buffer is copied. The "+ 1" leaves room for the "\r" of a "\r\n" ending.
    bool split_lines(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
            if (end == nullptr) {
                if (partial.size() + bytes.size() > request.line_cap + 1) return line_too_long();
                partial.append(bytes);
                return true;
            }
            const auto length = static_cast<std::size_t>(end - bytes.data());
            bool more;
            if (partial.empty()) {
                more = deliver(bytes.substr(0, length));
            } else {
                if (partial.size() + length > request.line_cap + 1) return line_too_long();
                partial.append(bytes.substr(0, length));
                more = deliver(partial);
                partial.clear();
            }
            if (!more) return false;
            bytes.remove_prefix(length + 1);
        }
        return true;
    }

    bool cut_after_decoding() const { return request.decode_content && request.over_cap == OverCap::Cut; }

    // Curl's failure when what it holds of a paused transfer passes its limit.
    static bool outgrew_pause(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
        if (code == CURLE_TOO_LARGE) return true;
#endif
        return code == CURLE_OUT_OF_MEMORY;
    }

    // The body passed what curl holds while paused before the reader chose: a cut read has its
    // part already, the others fail with their own texts, never curl's.
    Status held_too_much() {
        if (sink == Sink::Whole && request.over_cap == OverCap::Cut) {
            whole->cut = true;
            return {};
        }
        if (sink == Sink::Whole && request.body_cap <= kCurlPauseHold)
            return fail("The response body is larger than " + std::to_string(request.body_cap) + " bytes");
        return fail("The response body came faster than it could be held before it was read");
    }

    // Lets the bytes curl kept while the reader chose come to the reader.
    Status resume() {
        last_byte = Clock::now();
        if (!paused) return {};
        paused = false;
        const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT);
        if (failure) return fail(*failure);
        if (code != CURLE_OK && !enough) return fail(transport_text(code));
        return {};
    }

    Status read(Sink as) {
        if (sink != Sink::Head) return fail("The response body was read already");
        sink = as;
        if (!early.empty()) {
            const std::string bytes = std::exchange(early, std::string());
            if (hand_on(bytes) == 0 && failure) return fail(*failure);
        }
        if (enough) return {};
        if (done && result != CURLE_OK && paused && outgrew_pause(result)) return held_too_much();
        if (done) return result == CURLE_OK ? Status() : Status(fail(transport_text(result)));
        MV_TRY(resume());
        return pump([] { return false; });
    }
};

Reply::Reply(Reply&& other) noexcept : transfer_(std::exchange(other.transfer_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (transfer_ != nullptr) transfer_->release();
        transfer_ = std::exchange(other.transfer_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (transfer_ != nullptr) transfer_->release();
}

int Reply::status() const { return transfer_->status; }

const std::string& Reply::head() const { return transfer_->head; }

Result<Body> Reply::read_whole() {
    Body body;
    transfer_->whole = &body;
    if (const curl_off_t length =
            [&] {
                curl_off_t value = -1;
                curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &value);
                return value;
            }();
        length > 0)
        body.bytes.reserve(std::min(static_cast<std::size_t>(length), transfer_->request.body_cap));
    const Status read = transfer_->read(Transfer::Sink::Whole);
    transfer_->whole = nullptr;
    transfer_->detach();
    MV_TRY(read);
    return body;
}

Status Reply::read_lines(const std::function<bool(std::string_view line)>& on_line) { return read_lines(on_line, {}); }

Status Reply::read_lines(const std::function<bool(std::string_view line)>& on_line,
                         const std::function<bool()>& caught_up) {
    transfer_->on_line = &on_line;
    transfer_->caught_up = caught_up ? &caught_up : nullptr;
    Status read = transfer_->read(Transfer::Sink::Lines);
    // The last line may lack its "\n".
    if (read && !transfer_->enough && !transfer_->partial.empty()) {
        try {
            transfer_->deliver(transfer_->partial);
        } catch (...) {
            transfer_->thrown = std::current_exception();
        }
        if (transfer_->failure) read = fail(*transfer_->failure);
    }
    transfer_->partial.clear();
    transfer_->on_line = nullptr;
    transfer_->caught_up = nullptr;
    if (read && transfer_->enough) transfer_->settle();
    transfer_->detach();
    if (transfer_->thrown) std::rethrow_exception(std::exchange(transfer_->thrown, nullptr));
    return read;
}

Client::Client() : transfer_(std::make_unique<Reply::Transfer>()) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Reply> Client::open(Request request) {
    if (transfer_->busy.exchange(true)) return fail("The HTTP client is busy with another request");
    MV_TRY_WITH(transfer_->start(std::move(request)), [&](Error e) {
        transfer_->release();
        return e;
    });
    return Reply(transfer_.get());
}

Result<Answer> Client::fetch(Request request) {
    Reply reply = MV_TRY(open(std::move(request)));
    Body body = MV_TRY(reply.read_whole());
    return Answer{reply.status(), reply.head(), std::move(body)};
}

}  // namespace morvellan_server::system::http
