// Every input of the container fuzz corpus through the codec the module
// stores containers with: each is refused, or decodes to a value whose DER
// encoding decodes again to a value with the same encoding. Among them, a
// container whose SET OF holds a File with an empty name in the constructed
// form (a name with no buffer at all), which once stopped the fuzzer while
// that SET OF was re-encoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Container.h"

namespace {

namespace fs = std::filesystem;

const char kEmptyNameInSetOf[] = "empty-constructed-name-in-set-of.ber";

std::string fileBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Container {
    UserContainer_t value;
    Container() { std::memset(&value, 0, sizeof value); }
    ~Container() { freeContainerContents(&value); }
    Container(const Container &) = delete;
    Container &operator=(const Container &) = delete;
};

// The DER encoding of c; empty with a failure when it cannot be encoded.
std::string der(UserContainer_t &c)
{
    char *out = nullptr;
    unsigned long length = 0;
    EXPECT_EQ(encodeASNContainer(&asn_DEF_UserContainer, &c, &out, &length), 0u);
    std::string bytes = out ? std::string(out, length) : std::string();
    std::free(out);
    return bytes;
}

bool isZeroed(const UserContainer_t &c)
{
    UserContainer_t zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&c, &zero, sizeof c) == 0;
}

std::vector<fs::path> corpus()
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(CONTAINER_CORPUS_DIR))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    return files;
}

TEST(ContainerCorpus, EachInputIsRefusedOrReencodesStably)
{
    const std::vector<fs::path> files = corpus();
    ASSERT_FALSE(files.empty());
    int decoded = 0;
    for (const fs::path &file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string input = fileBytes(file);
        Container first;
        if (decodeASNContainer(&asn_DEF_UserContainer, &first.value, input.data(), input.size()) != 0) {
            EXPECT_TRUE(isZeroed(first.value)) << "a refused input leaves nothing behind";
            continue;
        }
        ++decoded;
        const std::string encoded = der(first.value);
        ASSERT_FALSE(encoded.empty());
        Container second;
        ASSERT_EQ(decodeASNContainer(&asn_DEF_UserContainer, &second.value, encoded.data(), encoded.size()), 0u);
        EXPECT_EQ(der(second.value), encoded);
        EXPECT_EQ(second.value.data.list.count, first.value.data.list.count);
        EXPECT_EQ(second.value.nextID, first.value.nextID);
    }
    EXPECT_GT(decoded, 0) << "no input of the corpus decodes: nothing was re-encoded";
}

TEST(ContainerCorpus, EmptyConstructedNameInASetOfReencodesAsAnEmptyName)
{
    const std::string input = fileBytes(fs::path(CONTAINER_CORPUS_DIR) / kEmptyNameInSetOf);
    ASSERT_FALSE(input.empty()) << "the input is missing from the corpus";
    Container first;
    ASSERT_EQ(decodeASNContainer(&asn_DEF_UserContainer, &first.value, input.data(), input.size()), 0u);
    ASSERT_NE(first.value.dataObjects, nullptr);
    // The File whose name came in the constructed form with nothing inside.
    const File_t *emptyName = nullptr;
    for (int i = 0; i < first.value.dataObjects->list.count; ++i)
        if (first.value.dataObjects->list.array[i]->name.size == 0)
            emptyName = first.value.dataObjects->list.array[i];
    ASSERT_NE(emptyName, nullptr);
    EXPECT_EQ(emptyName->name.buf, nullptr) << "the case the encoder meets: an empty name without a buffer";
    const std::string dataOfEmptyName(reinterpret_cast<const char *>(emptyName->data.buf),
                                      static_cast<size_t>(emptyName->data.size));

    const std::string encoded = der(first.value);
    ASSERT_FALSE(encoded.empty());
    Container second;
    ASSERT_EQ(decodeASNContainer(&asn_DEF_UserContainer, &second.value, encoded.data(), encoded.size()), 0u);
    ASSERT_NE(second.value.dataObjects, nullptr);
    ASSERT_EQ(second.value.dataObjects->list.count, first.value.dataObjects->list.count);
    int emptyNames = 0;
    for (int i = 0; i < second.value.dataObjects->list.count; ++i) {
        const File_t &f = *second.value.dataObjects->list.array[i];
        if (f.name.size != 0)
            continue;
        ++emptyNames;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data.buf), static_cast<size_t>(f.data.size)),
                  dataOfEmptyName);
    }
    EXPECT_EQ(emptyNames, 1);
    EXPECT_EQ(der(second.value), encoded);
}

}  // namespace
