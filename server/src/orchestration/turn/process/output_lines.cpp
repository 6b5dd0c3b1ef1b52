#include "orchestration/turn/process/output_lines.h"

#include <cstring>

#include "logging/log.h"
#include "orchestration/turn/process/log_target.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::turn::process {

std::optional<std::string> OutputLines::read_output_line() {
    for (;;) {
        if (start_ == end_) {
            if (at_end_) return std::nullopt;
            start_ = 0;
            end_ = pipe_.read(buffer_.data(), buffer_.size());
            if (end_ == 0) {
                at_end_ = true;
                pipe_.close();
                if (line_.empty() || discarding_) return std::nullopt;
                return utf8::lossy(std::exchange(line_, {}));
            }
        }
        const char* from = buffer_.data() + start_;
        const std::size_t available = end_ - start_;
        const void* newline = std::memchr(from, '\n', available);
        const std::size_t take =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - from) : available;
        start_ += newline ? take + 1 : take;
        if (!discarding_) {
            if (line_.size() + take > kLineCap) {
                line_.clear();
                line_.shrink_to_fit();
                discarding_ = true;
                logging::warn(kLogTarget, "dropped agent output line over " + std::to_string(kLineCap) + " bytes");
            } else {
                line_.append(from, take);
            }
        }
        if (!newline) continue;
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        std::string line = std::exchange(line_, {});
        if (utf8::is_valid(line)) return line;
        return utf8::lossy(line);
    }
}

}  // namespace morvellan_server::orchestration::turn::process
