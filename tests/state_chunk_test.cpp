// The saved state: the exact bytes a fresh instance saves, lossless round trips,
// every kind of damaged chunk, and random damage that must never crash, read past
// the given bytes or leave a value outside [0, 1].

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effect/vexlo.h"
#include "host/state_chunk.h"
#include "preset_fixture.h"
#include "vst_host.h"

namespace {

namespace param = vexlo::param;

// An effect whose loader thread has been stopped, so nothing else touches its cells or flags.
std::unique_ptr<vexlo::Vexlo> quietEffect() {
    // The flag has to be set before the join: join returns only once the thread's function has
    // ended, so the other order could wait forever.
    auto effect = std::make_unique<vexlo::Vexlo>();
    effect->stopRequested.store(true);
    effect->loaderThread.join();
    return effect;
}

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ, and a not-a-number equals
// itself when its bits are the same. As an example, 0.5f gives 0x3f000000.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// One entry per parameter in index order, so a parameter's index also finds its bits, and two
// snapshots compare as whole vectors.
std::vector<uint32_t> cellBits(const qel::Plugin& plugin) {
    std::vector<uint32_t> bits;
    for (int i = 0; i < plugin.parameterCount(); ++i)
        bits.push_back(bitsOf(plugin.normalizedValue(i)));
    return bits;
}

// An exactly sized heap copy, so the sanitizer build sees any read past the end.
std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t>& bytes) {
    // An empty input still gives a non-null pointer, so the "no bytes" case tests a size of zero
    // and not a null pointer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

// Writes chunks by hand, including malformed ones.
struct ChunkWriter {
    // The methods append here and return the writer, so a chained call reads in the order of the
    // chunk's layout. Nothing is checked: counts and lengths may contradict what follows, which
    // the damaged cases rely on.
    std::vector<uint8_t> bytes;
    ChunkWriter& text(const char* t) {
        // The terminating zero is left out, because the format gives lengths in front of its
        // strings.
        bytes.insert(bytes.end(), t, t + std::strlen(t));
        return *this;
    }
    ChunkWriter& u32(uint32_t v) {
        // Lowest byte first, whatever the machine's own order: 2 becomes 02 00 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    ChunkWriter& f32(float v) { return u32(bitsOf(v)); }
    ChunkWriter& header(uint32_t version, uint32_t count) {
        // Always 12 bytes. The count is written as given and never compared with the entries that
        // follow.
        return text("QELP").u32(version).u32(count);
    }
    ChunkWriter& entry(const char* id, float plain, float normalised) {
        // One length byte, the id, then two floats, so "mix" takes 1 + 3 + 8 = 12 bytes. The cast
        // keeps only the low eight bits, so ids given here must stay within 255 bytes.
        bytes.push_back(static_cast<uint8_t>(std::strlen(id)));
        return text(id).f32(plain).f32(normalised);
    }
    ChunkWriter& entryV1(const char* id, float plain) {
        // Version 1 has no normalised value, so an entry is four bytes shorter than in version 2:
        // "mix" takes 8 bytes.
        bytes.push_back(static_cast<uint8_t>(std::strlen(id)));
        return text(id).f32(plain);
    }
    ChunkWriter& extra(const char* block) {
        // The length is a four-byte number here, not a single byte as for ids, so "VXL1" takes 8
        // bytes in all.
        return u32(static_cast<uint32_t>(std::strlen(block))).text(block);
    }
    ChunkWriter& byte(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
};

TEST(StateChunk, AFreshInstanceSavesItsParametersByIdInTableOrder) {
    auto fx = quietEffect();
    const size_t size = vst2host::buildChunk(*fx);
    // 12 header bytes, 20 entries of 9 bytes plus 80 id characters in total, and an 8-byte extra
    // block: 12 + 180 + 80 + 8 = 280. A wrong size stops the test before the raw reads below.
    ASSERT_EQ(size, 280u);
    ASSERT_EQ(fx->chunk.size(), 280u);
    const uint8_t* p = fx->chunk.data();

    struct Row {
        const char* id;
        float plain;
        float normalised;
    };
    // clang-format off
    const Row rows[20] = {
        {"output",   0.0f,   0.6666667f}, {"engine", 0.0f,  0.0f}, {"mode",   0.0f,   0.0f},
        {"effect",   50.0f,  0.5f},       {"m1",     50.0f, 0.5f}, {"m2",     50.0f,  0.5f},
        {"m3",       50.0f,  0.5f},       {"m4",     30.0f, 0.3f}, {"input",  0.0f,   0.6666667f},
        {"mix",      100.0f, 1.0f},       {"flip",   0.0f,  0.0f}, {"bank",   0.0f,   0.0f},
        {"folder",   0.0f,   0.0f},       {"preset", 0.0f,  0.0f}, {"loaded", 0.0f,   0.0f},
        {"modename", 0.0f,   0.0f},       {"l1",     0.0f,  0.0f}, {"l2",     0.0f,   0.0f},
        {"l3",       0.0f,   0.0f},       {"l4",     0.0f,  0.0f},
    };
    // clang-format on
    const uint8_t header[12] = {'Q', 'E', 'L', 'P', 2, 0, 0, 0, 20, 0, 0, 0};
    // The count of 20 must match the table above, and both numbers are stored lowest byte first.
    EXPECT_EQ(std::memcmp(p, header, 12), 0);
    size_t at = 12;
    // Ids differ in length, so the floats fall on unaligned offsets; memcpy reads them where a
    // pointer cast would be undefined.
    auto readFloat = [&](size_t offset) {
        float v;
        std::memcpy(&v, p + offset, 4); // the test runs on little-endian machines only
        return v;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const size_t length = std::strlen(row.id);
        // A wrong length stops the test, since each later offset is worked out from this one.
        ASSERT_EQ(p[at], length);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + at + 1), length), row.id);
        // The plain value is converted from the cell, so 2/3 of -24..12 is within a rounding of 0.
        EXPECT_NEAR(readFloat(at + 1 + length), row.plain, 1e-5f);
        // The normalised value must match to the bit, because it is what makes a round trip
        // lossless; the plain one may carry rounding.
        EXPECT_EQ(bitsOf(readFloat(at + 1 + length + 4)), bitsOf(row.normalised));
        at += 1 + length + 8;
    }
    const uint8_t extra[8] = {4, 0, 0, 0, 'V', 'X', 'L', '1'};
    // Exactly eight bytes must remain, which rules out stray bytes after the last entry and keeps
    // the comparison below inside the chunk.
    ASSERT_EQ(at + 8, size);
    EXPECT_EQ(std::memcmp(p + at, extra, 8), 0);

    // The buffer is reused: a second build lands in the same storage.
    const uint8_t* first = fx->chunk.data();
    EXPECT_EQ(vst2host::buildChunk(*fx), 280u);
    EXPECT_EQ(fx->chunk.data(), first);
}

TEST(StateChunk, BuildThenLoadLeavesEveryCellBitIdentical) {
    auto fx = quietEffect();
    // A fixed seed repeats the same values in each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Round 0 alternates the two ends of the range, 0 and 1; the later rounds use random
        // values between them.
        for (int i = 0; i < fx->parameterCount(); ++i)
            fx->setNormalized(i, round == 0 ? (i % 2 == 0 ? 0.0f : 1.0f) : unit(random));
        const std::vector<uint32_t> saved = cellBits(*fx);
        vst2host::buildChunk(*fx);
        // A copy, because the plug-in's own buffer is reused by the next build.
        const std::vector<uint8_t> bytes = fx->chunk;

        // The cells are overwritten first, so the comparison after the load can only succeed if
        // the load really restored them.
        for (int i = 0; i < fx->parameterCount(); ++i)
            fx->setNormalized(i, unit(random));
        // Both flags are cleared after the writes above, so finding them set later is the work of
        // loadChunk.
        fx->stateChanged.store(false);
        fx->resyncRequested.store(false);
        EXPECT_EQ(vst2host::loadChunk(*fx, bytes.data(), bytes.size()), 1);
        EXPECT_EQ(cellBits(*fx), saved);
        EXPECT_TRUE(fx->stateChanged.load());
        EXPECT_TRUE(fx->resyncRequested.load());
    }
}

TEST(StateChunk, DamagedChunksAreRefusedOrReadAsFarAsTheyGo) {
    struct Cell {
        int index;
        float normalised;
    };
    // The return value, the flags and the cells are expected separately, because a chunk that ends
    // too early returns 0 yet keeps the entries read before the damage. In these cases
    // stateChanged goes with a result of 1, while resync also needs an extra block that is
    // complete and not empty.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Passes a null pointer together with the real size of the bytes.
        bool nullData;
        int result;
        bool stateChanged;
        bool resync;
        std::vector<Cell> changed; // every other cell keeps its value
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The output parameter runs from -24 to 12, so plain -6 lies at 18/36 = 0.5 and both values
    // agree. Further down, plain 0 gives 24/36 = 0.6666667 and overrides a stored 0.9, while plain
    // -6.0006 gives about 0.49998, close enough for the stored 0.5 to stay.
    const std::vector<uint8_t> valid = ChunkWriter()
                                           .header(2, 2)
                                           .entry("mix", 25.0f, 0.25f)
                                           .entry("output", -6.0f, 0.5f)
                                           .extra("VXL1")
                                           .bytes;
    std::vector<uint8_t> wrongMagic = valid;
    // Only the last of the four letters changes, so a check of the first three would not be
    // enough.
    wrongMagic[3] = 'Q';
    // One byte short of the 12-byte header.
    std::vector<uint8_t> tooShort(valid.begin(), valid.begin() + 11);
    // The case takes 255 of these bytes, the longest id a length byte can announce.
    const std::vector<uint8_t> longId(300, 'x');

    // clang-format off
    const std::vector<Case> cases = {
        {"valid", valid, false, 1, true, true, {{param::mix, 0.25f}, {param::output, 0.5f}}},
        {"wrong magic", wrongMagic, false, 0, false, false, {}},
        {"null data", valid, true, 0, false, false, {}},
        {"11 bytes", tooShort, false, 0, false, false, {}},
        {"no bytes", {}, false, 0, false, false, {}},
        {"cut after a length byte",
         ChunkWriter().header(2, 3).entry("mix", 25.0f, 0.25f).entry("output", -6.0f, 0.5f).byte(2).bytes,
         false, 0, false, false, {{param::mix, 0.25f}, {param::output, 0.5f}}},
        {"cut inside the id",
         ChunkWriter().header(2, 2).entry("mix", 25.0f, 0.25f).byte(6).text("out").bytes,
         false, 0, false, false, {{param::mix, 0.25f}}},
        {"cut inside the normalised value",
         ChunkWriter().header(2, 2).entry("mix", 25.0f, 0.25f).byte(6).text("output").f32(-6.0f).byte(0).bytes,
         false, 0, false, false, {{param::mix, 0.25f}}},
        {"more entries announced than present",
         ChunkWriter().header(2, 3).entry("mix", 25.0f, 0.25f).entry("output", -6.0f, 0.5f).bytes,
         false, 0, false, false, {{param::mix, 0.25f}, {param::output, 0.5f}}},
        {"a length that runs past the end",
         ChunkWriter().header(2, 1).byte(255).text("mix").f32(25.0f).f32(0.25f).bytes,
         false, 0, false, false, {}},
        {"plain and normalised disagree: plain wins",
         ChunkWriter().header(2, 1).entry("output", 0.0f, 0.9f).bytes,
         false, 1, true, false, {{param::output, 0.6666667f}}},
        {"disagreement within the tolerance: normalised kept",
         ChunkWriter().header(2, 1).entry("output", -6.0006f, 0.5f).bytes,
         false, 1, true, false, {{param::output, 0.5f}}},
        {"normalised out of range",
         ChunkWriter().header(2, 2).entry("output", 12.0f, 1.5f).entry("mix", 0.0f, -0.0001f).bytes,
         false, 1, true, false, {{param::output, 1.0f}, {param::mix, 0.0f}}},
        {"plain beyond the range",
         ChunkWriter().header(2, 1).entry("effect", 250.0f, 0.3f).bytes,
         false, 1, true, false, {{param::effect, 1.0f}}},
        {"not-a-number values",
         ChunkWriter().header(2, 2).entry("output", -6.0f, nan).entry("mix", nan, nan).bytes,
         false, 1, true, false, {{param::output, 0.5f}, {param::mix, 0.0f}}},
        {"version 1: plain values only",
         ChunkWriter().header(1, 3).entryV1("output", -6.0f).entryV1("engine", 2.0f).entryV1("mix", 50.0f).extra("VXL1").bytes,
         false, 1, true, true, {{param::output, 0.5f}, {param::engine, 0.4f}, {param::mix, 0.5f}}},
        {"unknown and empty ids skipped",
         ChunkWriter().header(2, 3).entry("volume", 1.0f, 1.0f).entry("", 1.0f, 1.0f).entry("m2", 75.0f, 0.75f).bytes,
         false, 1, true, false, {{param::m2, 0.75f}}},
        {"id matched in full length only",
         ChunkWriter().header(2, 2).entry("mi", 10.0f, 0.1f).entry("mixx", 10.0f, 0.1f).bytes,
         false, 1, true, false, {}},
        {"the same id twice: the later wins",
         ChunkWriter().header(2, 2).entry("mix", 25.0f, 0.25f).entry("mix", 75.0f, 0.75f).bytes,
         false, 1, true, false, {{param::mix, 0.75f}}},
        {"a 300-byte id matches nothing",
         [&] { ChunkWriter w; w.header(2, 1).byte(255); w.bytes.insert(w.bytes.end(), longId.begin(), longId.begin() + 255); return w.f32(0.0f).f32(0.0f).bytes; }(),
         false, 1, true, false, {}},
        {"12 bytes, no entries", ChunkWriter().header(2, 0).bytes, false, 1, true, false, {}},
        {"extra block that does not fit", ChunkWriter().header(2, 0).u32(8).text("VXL1").bytes, false, 1, true, false, {}},
        {"empty extra block", ChunkWriter().header(2, 0).u32(0).bytes, false, 1, true, false, {}},
        {"three bytes after the entries", ChunkWriter().header(2, 0).text("VXL").bytes, false, 1, true, false, {}},
        {"any extra block counts", ChunkWriter().header(2, 0).extra("ABCDEFG").bytes, false, 1, true, true, {}},
        {"a huge count", ChunkWriter().header(2, 0xffffffffu).entry("mix", 25.0f, 0.25f).extra("VXL1").bytes,
         false, 0, false, false, {{param::mix, 0.25f}}},
    };
    // clang-format on

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fx = quietEffect();
        // Cells start at 1/32, 2/32 and so on: all different, none zero and exact in binary, so a
        // write to the wrong cell or a reset to a default shows up.
        for (int i = 0; i < fx->parameterCount(); ++i)
            fx->setNormalized(i, static_cast<float>(i + 1) / 32.0f);
        // The flag is cleared after the setup writes, so that the check below sees only what
        // loadChunk does.
        fx->resyncRequested.store(false);
        std::vector<uint32_t> expected = cellBits(*fx);

        const std::unique_ptr<uint8_t[]> copy = exactCopy(c.bytes);
        const uint8_t* data = c.nullData ? nullptr : copy.get();
        EXPECT_EQ(vst2host::loadChunk(*fx, data, c.bytes.size()), c.result);
        EXPECT_EQ(fx->stateChanged.load(), c.stateChanged);
        EXPECT_EQ(fx->resyncRequested.load(), c.resync);
        // Changed cells hold their value; all others are bit for bit as they were.
        const std::vector<uint32_t> cells = cellBits(*fx);
        // Compared with a small tolerance, since a value converted from its plain form may differ
        // in the last bits from the literal.
        for (const Cell& cell : c.changed)
            EXPECT_FLOAT_EQ(fx->normalizedValue(cell.index), cell.normalised)
                << "cell " << cell.index;
        // The changed cells have been judged above, so their actual bits are taken over; the
        // comparison of the whole vector then tests only the cells that should not have moved.
        for (const Cell& cell : c.changed)
            expected[static_cast<size_t>(cell.index)] = cells[static_cast<size_t>(cell.index)];
        EXPECT_EQ(cells, expected);
    }
}

// A framework plug-in with an identifier longer than a length byte can say.
class LongIdPlugin : public qel::Plugin {
public:
    LongIdPlugin() {
        qel::Parameter p;
        // The letter changes exactly at the 255-byte limit, so a single b in the saved id would
        // reveal a cut in the wrong place.
        p.id = std::string(255, 'a') + std::string(45, 'b');
        addParameter(p);
    }
    void process(const qel::ProcessContext&) override {}
};

TEST(StateChunk, AnIdOf300BytesIsSavedAsItsFirst255) {
    LongIdPlugin plugin;
    plugin.setNormalized(0, 0.25f);
    const size_t size = vst2host::buildChunk(plugin);
    // Header, length byte, cut id, two floats and an extra block length of zero.
    ASSERT_EQ(size, 12u + 1 + 255 + 8 + 4);
    EXPECT_EQ(plugin.chunk[12], 255);
    EXPECT_EQ(std::string(plugin.chunk.begin() + 13, plugin.chunk.begin() + 13 + 255),
              std::string(255, 'a'));
    // No extra block from the base class: E is 0.
    EXPECT_EQ(std::vector<uint8_t>(plugin.chunk.end() - 4, plugin.chunk.end()),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    // The cut identifier no longer names the parameter, so loading it back changes nothing.
    const std::vector<uint8_t> bytes = plugin.chunk;
    // Moved away from the saved 0.25, so a load that wrongly matched the cut id would be visible.
    plugin.setNormalized(0, 0.75f);
    // An id that matches nothing is skipped, not refused, so the load still succeeds.
    EXPECT_EQ(vst2host::loadChunk(plugin, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(plugin.normalizedValue(0), 0.75f);
}

TEST(StateChunk, ASavedStateRestoresAnotherInstanceWithoutLoadingAPreset) {
    std::string error;
    auto source = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(source) << error;
    auto target = vsthost::Instance::create(VEXLO_PLUGIN_PATH, error);
    ASSERT_TRUE(target) << error;

    // Every value a host controls, off its default and off any grid.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < param::loaded; ++i)
        source->setParameter(i, unit(random));
    const std::vector<uint8_t> saved = source->getChunk();
    ASSERT_EQ(saved.size(), 280u);
    ASSERT_TRUE(target->setChunk(saved));

    auto expectRestored = [&] {
        // The reference is what the source reports, not the random numbers sent to it, so the test
        // does not depend on how setParameter stores them.
        for (int i = 0; i < param::loaded; ++i)
            EXPECT_EQ(bitsOf(target->getParameter(i)), bitsOf(source->getParameter(i))) << i;
        EXPECT_EQ(target->parameterDisplay(param::loaded), "no preset loaded");
    };
    expectRestored();
    // Two loader passes later the restored selection still stands; the passes are seen by
    // a move of Engine and Mode, made on both so the two still match.
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_TRUE(fixture::waitForLoaderPass({target.get(), source.get()}));
    // Checked again because a loader pass could have replaced the restored values by loading the
    // selected preset.
    expectRestored();
}

// Random damage to real chunks: every result must keep the cells in [0, 1].
TEST(StateChunk, RandomlyDamagedChunksNeverEscapeTheirBytes) {
#if defined(__arm__) || defined(__aarch64__)
    constexpr int kMutations = 3000; // under emulation
#else
    constexpr int kMutations = 20000;
#endif
    // One instance serves all rounds, so values left by one chunk, refused or not, carry over into
    // the next.
    auto fx = quietEffect();
    std::vector<std::vector<uint8_t>> seeds;
    vst2host::buildChunk(*fx);
    seeds.push_back(fx->chunk);
    seeds.push_back(ChunkWriter()
                        .header(1, 3)
                        .entryV1("output", -6.0f)
                        .entryV1("engine", 2.0f)
                        .entryV1("mix", 50.0f)
                        .extra("VXL1")
                        .bytes);
    seeds.push_back(ChunkWriter().header(2, 0).bytes);

    std::mt19937 random(20261222);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Counts the loads that return 1. More than one in twenty must succeed, over 1000 of 20000, or
    // the damage would mostly be testing the early refusals.
    int loaded = 0;
    for (int round = 0; round < kMutations; ++round) {
        std::vector<uint8_t> bytes = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(8));
        // A cut at position 0 empties the chunk, and pick would then divide by zero, so the edits
        // end there.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = pick(bytes.size());
            switch (pick(6)) {
            case 0:
                bytes[at] = static_cast<uint8_t>(random());
                break;
            case 1:
                bytes[at] ^= static_cast<uint8_t>(1u << pick(8));
                break;
            case 2:
                bytes.resize(at);
                break;
            case 3:
                // Shifts all later bytes by one, so lengths and floats are read from the wrong
                // places.
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             static_cast<uint8_t>(random()));
                break;
            case 4:
                bytes[at] = pick(2) ? 0xff : 0x00;
                break;
            case 5: { // a whole float or count replaced, often by a special value
                const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                          std::numeric_limits<float>::infinity(),
                                          -std::numeric_limits<float>::infinity(),
                                          -1e30f,
                                          1e-40f,
                                          2.0f};
                const uint32_t v =
                    pick(2) ? bitsOf(specials[pick(6)]) : static_cast<uint32_t>(random());
                // The position need not be the start of a field, and near the end only the bytes
                // that still fit are replaced.
                for (size_t b = 0; b < 4 && at + b < bytes.size(); ++b)
                    bytes[at + b] = static_cast<uint8_t>(v >> (8 * b));
                break;
            }
            }
        }
        const std::unique_ptr<uint8_t[]> copy = exactCopy(bytes);
        loaded += vst2host::loadChunk(*fx, copy.get(), bytes.size());
        // Checked after refused chunks too, since their leading entries may already have been
        // written.
        for (int i = 0; i < fx->parameterCount(); ++i) {
            const float v = fx->normalizedValue(i);
            // Written as a positive range test so that a not-a-number, which fails both
            // comparisons, is caught as well.
            ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << "round " << round << " cell " << i << " = " << v;
        }
    }
    // The mutations are mild enough that a fair share of chunks still load.
    EXPECT_GT(loaded, kMutations / 20);
}

} // namespace
