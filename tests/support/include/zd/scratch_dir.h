// A scratch directory under /tmp, removed with everything in it when the object goes.
// Header-only, so kernel-side and user-space tests share it.
#ifndef ZD_TESTS_SCRATCH_DIR_H
#define ZD_TESTS_SCRATCH_DIR_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zd::test {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name = "zd_scratch") {
        std::string tmpl = "/tmp/" + name + ".XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace zd::test

#endif
