// fetch_url: the request, its limits and the texts of its failures.
#include <string>
#include <string_view>

#include "harness/tools/files.h"
#include "harness/tools/web.h"
#include "system/http/http.h"

namespace morvellan_server::harness::tools::web {

namespace http = system::http;

Result<std::string> fetch_url(std::string_view url) { return fetch_url_within(url, std::chrono::seconds(30)); }

Result<std::string> fetch_url_within(std::string_view url, std::chrono::milliseconds whole_limit) {
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail("Only http and https URLs can be fetched");
    // The model may have put a token in the query: texts show the URL without it.
    const std::string shown = http::shown_url(url);

    http::Request request;
    request.url = std::string(url);
    request.headers = {{"User-Agent", "Morvellan"}};
    request.connect_limit = whole_limit;
    request.whole_limit = whole_limit;
    request.max_redirects = 10;
    request.decode_content = true;
    request.body_cap = kBodyCap;
    request.over_cap = http::OverCap::Cut;  // what follows the cap is neither read nor reported

    http::Client client;
    http::Reply reply =
        MV_TRY_WITH(client.open(std::move(request)), [&](Error e) { return fail(shown + ": " + e.message); });
    const int status = reply.status();
    const bool html = is_html_type(reply.header("content-type").value_or(""));
    const http::Body body = MV_TRY(reply.read_whole());

    std::string text = files::decode_text(body.bytes);
    if (html) text = html_to_text(text);
    if (status >= 200 && status <= 299) return text;
    const auto phrase = http::reason_phrase(status);
    return fail(shown + " answered " + std::to_string(status) + " " +
                (phrase ? std::string(*phrase) : "<unknown status code>") + "\n\n" +
                std::string(files::first_chars(text, kQuotedChars)));
}

}  // namespace morvellan_server::harness::tools::web
