#pragma once
// The folder dialog of "打开仓库": the desktop's own picker as a child process, polled once per
// frame so the window keeps drawing while the user chooses.
#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "util/result.h"

namespace velto::platform {

inline constexpr const char* FOLDER_PICKER_TITLE = "选择 Git 仓库";
inline constexpr const char* FOLDER_PICKER_MISSING =
    "无法打开文件夹选择窗口：未找到 zenity。请安装 zenity（例如 sudo apt install zenity）后重试。";

class FolderPicker {
public:
    // The picker is open until `poll` answers something other than `Pending`.
    static Result<FolderPicker> open(const std::string& title = FOLDER_PICKER_TITLE);

    FolderPicker(FolderPicker&& other) noexcept;
    FolderPicker& operator=(FolderPicker&& other) noexcept;
    FolderPicker(const FolderPicker&) = delete;
    FolderPicker& operator=(const FolderPicker&) = delete;
    ~FolderPicker();

    struct Pending {};
    struct Cancelled {};
    // Chosen folder, or a finished message when the picker failed.
    using Outcome = std::variant<Pending, Cancelled, Result<std::string>>;
    // Never waits: reads what the picker wrote so far and looks whether it has ended.
    Outcome poll();

private:
    FolderPicker(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    void close_pipe();

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    std::string output_;
};

}  // namespace velto::platform
