#pragma once
// The running behind-upstream and uncommitted-file counters of the recent repositories. Start-up
// only creates the empty lists that hold them.
namespace velto {

struct RecentBehindWorker {};
struct RecentDirtyWorker {};

}  // namespace velto
