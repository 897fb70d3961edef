// Every input that ever made a fuzz target fail, replayed through that target's own entry point.
// The sanitizer and memcheck runs of the native tests are what give these cases their teeth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/bzip2_differential.hpp"
#include "tests/fuzz/fuzz_targets.hpp"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

struct Kept {
    std::string target;  // the folder under tests/fuzz/regressions: the target that failed
    fs::path file;
};

std::vector<Kept> kept_inputs() {
    std::vector<Kept> found;
    const fs::path root = fs::path(QUILVANE_SOURCE_DIR) / "tests" / "fuzz" / "regressions";
    std::error_code error;
    if (!fs::is_directory(root, error)) return found;
    for (const auto& target : fs::directory_iterator(root)) {
        if (!target.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(target.path())) {
            found.push_back({target.path().filename().string(), file.path()});
        }
    }
    std::sort(found.begin(), found.end(), [](const Kept& a, const Kept& b) { return a.file < b.file; });
    return found;
}

class FuzzRegression : public ::testing::TestWithParam<Kept> {};

TEST_P(FuzzRegression, ReplaysWithoutFault) {
    const Kept& kept = GetParam();
    std::ifstream in(kept.file, std::ios::binary);
    const std::vector<unsigned char> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(in.eof() || in.good()) << kept.file;
    // A copy of exactly the input's size, as libFuzzer hands it over: a read past it is caught.
    const auto data = std::make_unique<unsigned char[]>(std::max<std::size_t>(input.size(), 1));
    std::copy(input.begin(), input.end(), data.get());
    if (kept.target == "chunk") {
        fuzz::decode_chunk(data.get(), input.size());
    } else if (kept.target == "record") {
        fuzz::walk_record(data.get(), input.size());
    } else if (kept.target == "record_tail") {
        fuzz::walk_record_tail(data.get(), input.size());
    } else if (kept.target == "bzip2") {
        EXPECT_TRUE(fuzz::bzip2_matches_libbz2(data.get(), input.size()));
    } else if (kept.target == "png") {
        EXPECT_TRUE(fuzz::writer_matches_stb(data.get(), input.size()));
    } else {
        FAIL() << "no fuzz target named " << kept.target;
    }
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, ::testing::ValuesIn(kept_inputs()),
                         [](const ::testing::TestParamInfo<Kept>& info) {
                             std::string name = info.param.target + "_" + info.param.file.filename().string();
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

}  // namespace
}  // namespace quilvane
