// A text that a history record carries only now and then (what a pending-
// operation name or an id prefix decodes to). It reads like an optional
// string, but an unset text is a single null pointer: a history holds many
// thousands of records, most of which set none of these texts, and every
// byte of a record is written for each of them as the history is loaded.
#ifndef TARVO_OPTIONAL_TEXT_H
#define TARVO_OPTIONAL_TEXT_H

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace halvane::history {

class TarvoOptionalText {
public:
    TarvoOptionalText() = default;
    TarvoOptionalText(std::nullopt_t) {}
    TarvoOptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
    TarvoOptionalText(const char *text) : TarvoOptionalText(std::string(text)) {}
    TarvoOptionalText(const std::optional<std::string> &text)
    {
        if (text)
            text_ = std::make_unique<std::string>(*text);
    }
    TarvoOptionalText(std::optional<std::string> &&text)
    {
        if (text)
            text_ = std::make_unique<std::string>(std::move(*text));
    }

    // Copies hold texts of their own.
    TarvoOptionalText(const TarvoOptionalText &other)
        : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr)
    {}
    TarvoOptionalText &operator=(const TarvoOptionalText &other)
    {
        if (this != &other)
            text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    TarvoOptionalText(TarvoOptionalText &&) noexcept = default;
    TarvoOptionalText &operator=(TarvoOptionalText &&) noexcept = default;
    TarvoOptionalText &operator=(std::nullopt_t)
    {
        text_.reset();
        return *this;
    }

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // Like an optional's: only for a text that is set.
    const std::string &operator*() const { return *text_; }
    std::string &operator*() { return *text_; }
    const std::string *operator->() const { return text_.get(); }
    std::string *operator->() { return text_.get(); }
    // The text, or none when unset.
    const std::string *get() const { return text_.get(); }
    std::string value_or(std::string fallback) const { return text_ ? *text_ : std::move(fallback); }
    void reset() { text_.reset(); }

    operator std::optional<std::string>() const { return text_ ? std::optional<std::string>(*text_) : std::nullopt; }

    // Equal when both are unset, or both set to the same text.
    friend bool operator==(const TarvoOptionalText &a, const TarvoOptionalText &b)
    {
        return a.text_ ? (b.text_ && *a.text_ == *b.text_) : !b.text_;
    }
    friend bool operator==(const TarvoOptionalText &a, std::nullopt_t) { return !a.text_; }
    friend bool operator==(const TarvoOptionalText &a, std::string_view b) { return a.text_ && *a.text_ == b; }
    friend bool operator==(const TarvoOptionalText &a, const std::string &b) { return a.text_ && *a.text_ == b; }
    friend bool operator==(const TarvoOptionalText &a, const char *b) { return a == std::string_view(b); }
    friend bool operator==(const TarvoOptionalText &a, const std::optional<std::string> &b)
    {
        return a.text_ ? (b && *a.text_ == *b) : !b;
    }
    friend std::ostream &operator<<(std::ostream &out, const TarvoOptionalText &t)
    {
        return t.text_ ? out << '"' << *t.text_ << '"' : out << "(none)";
    }

private:
    std::unique_ptr<std::string> text_;
};

}  // namespace halvane::history

#endif
