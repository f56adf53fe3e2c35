/*
 * Turns negative libtarvo return codes into a failed status with error text, and keeps a
 * mutex-guarded tally of bytes and seconds from which a transfer rate is worked out. Codes of 0 or
 * above leave status and errorString as they were.
 */
#include "TarvoCoreOperationStatus.h"

#include "TarvoCore.h"

void TarvoCoreOperationStatus::checkWithErrorMessage(const std::string *message)
{
    if (code >= 0)
        return;
    status = false;
    const std::string text = TarvoCore::tarvoErrorText(code).value_or("");
    // With message "Open", this gives "Open: " followed by the code's text. A code without text
    // leaves only the prefix.
    errorString = message ? *message + ": " + text : "libtarvo error: " + text;
}

int32_t TarvoCoreOperationStatus::checkCode_withErrorMessage(int32_t c, const std::string &message)
{
    code = c;
    checkWithErrorMessage(&message);
    return code;
}

bool TarvoCoreOperationStatus::checkStatus_withErrorMessage(int32_t c, const std::string &message)
{
    code = c;
    checkWithErrorMessage(&message);
    return status;
}

void TarvoCoreOperationStatus::tarvoException(const std::string &name)
{
    errorString = "libtarvo internal exception: " + name;
    status = false;
}

void TarvoCoreTimeRate::clear()
{
    std::lock_guard lock(mutex_);
    bytes_ = 0;
    elapsedTime_ = 0;
}

void TarvoCoreTimeRate::addBytes_addTime(int64_t bytes, double seconds)
{
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    elapsedTime_ += seconds;
}

void TarvoCoreTimeRate::calc()
{
    std::lock_guard lock(mutex_);
    // Kilobits per second: 125000 bytes over 2 s gives 500. Without bytes or time the rate is 0,
    // and rate() returns this last result until calc runs again.
    currentRate_ = (bytes_ > 0 && elapsedTime_ > 0) ? static_cast<double>(bytes_) * 8 / 1000 / elapsedTime_ : 0;
}

double TarvoCoreTimeRate::rate() const
{
    std::lock_guard lock(mutex_);
    return currentRate_;
}

int64_t TarvoCoreTimeRate::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

double TarvoCoreTimeRate::elapsedTime() const
{
    std::lock_guard lock(mutex_);
    return elapsedTime_;
}
