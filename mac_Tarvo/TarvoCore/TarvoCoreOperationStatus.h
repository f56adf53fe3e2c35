// The result of one storage library call (and the application's termination
// status), and the send and receive rate accumulators.
#ifndef TARVO_CORE_OPERATION_STATUS_H
#define TARVO_CORE_OPERATION_STATUS_H

#include <cstdint>
#include <mutex>
#include <string>

class TarvoCoreOperationStatus {
public:
    explicit TarvoCoreOperationStatus(bool status = true) : status(status) {}
    static TarvoCoreOperationStatus initWithStatus(bool status) { return TarvoCoreOperationStatus(status); }

    // A negative code turns the status to failed with the text "message: user text".
    void checkWithErrorMessage(const std::string *message);
    int32_t checkCode_withErrorMessage(int32_t code, const std::string &message);
    bool checkStatus_withErrorMessage(int32_t code, const std::string &message);
    // An exception that left a library call, by its type name (and its
    // text, for a standard exception).
    void tarvoException(const std::string &name);

    bool blocked = false;
    bool status = true;
    int32_t code = 0;
    std::string errorString;
    std::string messageString;
};

// Bytes moved over time, as a rate in kbit/s; safe from any thread.
class TarvoCoreTimeRate {
public:
    void clear();
    void addBytes_addTime(int64_t bytes, double seconds);
    void calc();
    double rate() const;
    int64_t bytes() const;
    double elapsedTime() const;

private:
    mutable std::mutex mutex_;
    double currentRate_ = 0;
    double elapsedTime_ = 0;
    int64_t bytes_ = 0;
};

#endif
