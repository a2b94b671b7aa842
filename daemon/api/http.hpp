#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brindle::daemon::api {

namespace http = boost::beast::http;

// An answer's body: text of its own, or text shared with others, such as the published task list,
// which every GET /tasks sends as it is instead of copying it into each answer. The sharing keeps
// the text alive until the answer has been written, whatever is published meanwhile.
class SharedText {
public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::size_t size() const { return text_ ? text_->size() : 0; }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.view();
  }

private:
  std::shared_ptr<const std::string> text_;
};

// The Beast body type of SharedText; answers are only written, never read, with it.
struct SharedTextBody {
  using value_type = SharedText;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
  public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      auto text = body_.view();
      return {{const_buffers_type(text.data(), text.size()), false}};
    }

  private:
    const value_type& body_;
  };
};

// Every answer is built whole in memory before it is written.
using Response = http::response<SharedTextBody>;
// What routing and the token check look at: the request line and the header fields.
using RequestHead = http::request_header<>;

// The first value of a header field; empty when the field is absent.
inline std::string_view header_value(const RequestHead& head, http::field name) {
  auto it = head.find(name);
  return it == head.end() ? std::string_view() : std::string_view(it->value());
}

} // namespace brindle::daemon::api
