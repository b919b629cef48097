// Where the viewer's checks write their files: a fresh folder of the test's
// own under the system's temporary folder, removed with everything in it
// when the test is done. Never the working directory, which may be the
// source tree.
#ifndef QUORL_VIEW_TEMP_FOLDER_H
#define QUORL_VIEW_TEMP_FOLDER_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/tile_store.h"

namespace qcheck {

class TempFolder {
  public:
    TempFolder()
    {
        const qview::LoadResult r = qview::TempStoreFolder::Create(&owner_);
        if (!owner_) {
            // No folder to give: carrying on would write somewhere else.
            std::fprintf(stderr, "no temporary folder for the test: %s\n", r.message.c_str());
            std::abort();
        }
    }
    const std::string& path() const { return owner_->path(); }
    std::filesystem::path dir() const { return std::filesystem::u8path(path()); }
    std::string sub(const std::string& name) const { return (dir() / name).u8string(); }

  private:
    std::unique_ptr<qview::TempStoreFolder> owner_;
};

} // namespace qcheck

#endif
