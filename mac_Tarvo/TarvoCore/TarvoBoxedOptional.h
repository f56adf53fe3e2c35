// An optional value kept out of line: an empty one costs one pointer. For
// the fields of a numerous object that few of them ever set; it reads and
// writes as std::optional does, so the fields' users see no difference.
#ifndef TARVO_BOXED_OPTIONAL_H
#define TARVO_BOXED_OPTIONAL_H

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

template <typename T> class TarvoBoxedOptional {
    // A value of T itself or one T is made from, not another optional.
    template <typename U>
    static constexpr bool isPlainValue = !std::is_same_v<std::remove_cvref_t<U>, TarvoBoxedOptional> &&
        !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
        !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>;
    template <typename U>
    using IfMakesValue = std::enable_if_t<isPlainValue<U> && std::is_constructible_v<T, U &&>, int>;
    template <typename U, typename = void> struct Comparable : std::false_type {};
    template <typename U>
    struct Comparable<U,
                      std::void_t<decltype(static_cast<bool>(std::declval<const T &>() == std::declval<const U &>()))>>
        : std::true_type {};
    template <typename U> using IfComparable = std::enable_if_t<isPlainValue<U> && Comparable<U>::value, int>;

public:
    using value_type = T;

    TarvoBoxedOptional() = default;
    TarvoBoxedOptional(std::nullopt_t) {}
    TarvoBoxedOptional(const std::optional<T> &value) { *this = value; }
    TarvoBoxedOptional(std::optional<T> &&value) { *this = std::move(value); }
    template <typename U = T, IfMakesValue<U> = 0>
    TarvoBoxedOptional(U &&value) : value_(std::make_unique<T>(std::forward<U>(value)))
    {}
    TarvoBoxedOptional(const TarvoBoxedOptional &other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
    TarvoBoxedOptional(TarvoBoxedOptional &&) noexcept = default;
    ~TarvoBoxedOptional() = default;

    TarvoBoxedOptional &operator=(const TarvoBoxedOptional &other)
    {
        if (this != &other)
            value_ = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    TarvoBoxedOptional &operator=(TarvoBoxedOptional &&) noexcept = default;
    TarvoBoxedOptional &operator=(std::nullopt_t) noexcept
    {
        reset();
        return *this;
    }
    TarvoBoxedOptional &operator=(const std::optional<T> &value)
    {
        value_ = value ? std::make_unique<T>(*value) : nullptr;
        return *this;
    }
    TarvoBoxedOptional &operator=(std::optional<T> &&value)
    {
        value_ = value ? std::make_unique<T>(std::move(*value)) : nullptr;
        return *this;
    }
    // The new value is made before the old one goes, so a value assigned
    // from a part of itself stays whole.
    template <typename U = T, IfMakesValue<U> = 0> TarvoBoxedOptional &operator=(U &&value)
    {
        value_ = std::make_unique<T>(std::forward<U>(value));
        return *this;
    }

    template <typename... Args> T &emplace(Args &&...args)
    {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    T &operator*() & { return *value_; }
    const T &operator*() const & { return *value_; }
    T *operator->() { return value_.get(); }
    const T *operator->() const { return value_.get(); }
    T &value() &
    {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }
    const T &value() const &
    {
        if (!value_)
            throw std::bad_optional_access();
        return *value_;
    }
    template <typename U> T value_or(U &&fallback) const
    {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    // A copy as a plain optional, for callers that keep or pass one.
    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    friend bool operator==(const TarvoBoxedOptional &a, const TarvoBoxedOptional &b)
    {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    friend bool operator==(const TarvoBoxedOptional &a, const std::optional<T> &b)
    {
        return a && b ? *a == *b : a.has_value() == b.has_value();
    }
    friend bool operator==(const TarvoBoxedOptional &a, std::nullopt_t) noexcept { return !a; }
    template <typename U, IfComparable<U> = 0> friend bool operator==(const TarvoBoxedOptional &a, const U &value)
    {
        return a && *a == value;
    }

private:
    std::unique_ptr<T> value_;
};

#endif
