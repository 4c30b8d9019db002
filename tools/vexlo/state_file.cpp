/*
 * Saves a plug-in's state to .fxp and .fxb files and loads it back. Saving happens in two steps:
 * the StateFile constructor queries the plug-in and builds the whole file in memory with Writer,
 * and write() later puts those bytes on disk and commits them. Loading reads the whole file first,
 * then Reader walks it field by field, checking bounds, while loadStateFile applies what it finds
 * to the plug-in. Both directions share one record layout, so a change to the fields written has
 * to be matched in the reading code.
 */
#include "state_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "audio_file.h"
#include "cli_error.h"
#include "text.h"

namespace vexlo::cli {

namespace {

// Layout of the two files. Every record starts with "CcnK" and the byte count after that
// field; a program record has a 28-byte name, a bank record 128 reserved bytes (the
// current program in the first four of them from version 2 on).
constexpr size_t kProgramHeader = 56;
constexpr size_t kBankHeader = 156;
constexpr size_t kProgramNameBytes = 28; // with the terminating zero
// Ties the limit used for cutting names to the width of the field, so a stored name keeps at least
// one zero after it.
static_assert(kLongestProgramName + 1 == kProgramNameBytes);
// Far beyond any real state, and small enough to hold in memory.
constexpr int64_t kLargestFile = 256 * 1024 * 1024;

// Compares the last four characters, or the whole path if it is shorter: "Lead.FXB" gives ".fxb"
// and counts as a bank.
bool isBank(const std::string& path) {
    return toLower(path.substr(path.size() >= 4 ? path.size() - 4 : 0)) == ".fxb";
}

// Takes the highest byte first, and shows a byte outside printable ASCII as '?', so damaged data
// cannot put control characters into a message.
std::string magicText(uint32_t magic) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((magic >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

// The array reference of five accepts a literal of four characters and its zero; any other length
// does not compile. Going through uint8_t keeps a negative char from spreading its sign into the
// higher bytes. "CcnK" becomes 0x43636E4B.
constexpr uint32_t fourCC(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

constexpr uint32_t kRecordMagic = fourCC("CcnK");
constexpr uint32_t kProgramValues = fourCC("FxCk");
constexpr uint32_t kProgramChunk = fourCC("FPCh");
constexpr uint32_t kBankValues = fourCC("FxBk");
constexpr uint32_t kBankChunk = fourCC("FBCh");

// The readable form is added only if no byte shows as '?': 0x43636E4B gives "0x43636E4B 'CcnK'",
// while an ID with a zero byte is shown in hex alone.
std::string pluginIdText(int32_t id) {
    char text[40];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(id));
    std::string shown = magicText(static_cast<uint32_t>(id));
    return std::string(text) + (shown.find('?') == std::string::npos ? " '" + shown + "'" : "");
}

// Builds a file image by appending big-endian fields. A record's byte count is not known when its
// header is written, so a zero goes in first and closeRecord() fills it in after the last field.
class Writer {
public:
    void u32(uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((value >> shift) & 0xff);
    }
    // Copies the bit pattern instead of converting the number: 1.0f is stored as 3F 80 00 00.
    void f32(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        u32(bits);
    }
    // The name is cut to at most 27 bytes before it is padded to 28; resizing alone could split a
    // UTF-8 character and leave no terminating zero.
    void name(const std::string& text) {
        std::string field = fitProgramName(text);
        field.resize(kProgramNameBytes, '\0');
        bytes += field;
    }
    void raw(const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); }
    void zeros(size_t count) { bytes.append(count, '\0'); }
    // The byte count of the record that starts at offset, written into its second field.
    void closeRecord(size_t offset) {
        // The magic and the count field itself are not counted, hence the 8. A program record with
        // two values is 56 + 8 = 64 bytes long and stores 56.
        uint32_t size = static_cast<uint32_t>(bytes.size() - offset - 8);
        for (int i = 0; i < 4; ++i)
            bytes[offset + 4 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    }
    std::string bytes;
};

// Reads with bounds checks; every failure names the file and what is wrong.
class Reader {
public:
    // Keeps a reference to the bytes, not a copy, so the vector must outlive the Reader.
    Reader(const std::string& path, const std::vector<uint8_t>& bytes) : path(path), bytes(bytes) {}

    size_t remaining() const { return bytes.size() - position; }
    size_t offset() const { return position; }

    // Compares with what is left instead of adding count to position, so a huge count cannot
    // overflow. As every advance is checked here first, position never passes the end and
    // remaining() cannot wrap.
    void need(size_t count, const std::string& what) const {
        if (remaining() < count) {
            fail(kExitInput, "state file " + quoted(path) + " is cut short: " + what + " needs " +
                                 std::to_string(count) + " bytes at offset " +
                                 std::to_string(position) + ", but only " +
                                 std::to_string(remaining()) + " follow");
        }
    }
    uint32_t u32(const std::string& what) {
        need(4, what);
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | bytes[position + i];
        position += 4;
        return value;
    }
    float f32(const std::string& what) {
        uint32_t bits = u32(what);
        float value;
        std::memcpy(&value, &bits, 4);
        return value;
    }
    // Stops at the first zero byte; without one, find() gives npos and all 28 bytes become the
    // name.
    std::string name() {
        need(kProgramNameBytes, "the program name");
        std::string text(reinterpret_cast<const char*>(&bytes[position]), kProgramNameBytes);
        position += kProgramNameBytes;
        return text.substr(0, text.find('\0'));
    }
    std::vector<uint8_t> take(size_t count, const std::string& what) {
        need(count, what);
        std::vector<uint8_t> out(bytes.begin() + position, bytes.begin() + position + count);
        position += count;
        return out;
    }
    void skip(size_t count, const std::string& what) {
        need(count, what);
        position += count;
    }

    [[noreturn]] void bad(const std::string& problem) const {
        fail(kExitInput, "state file " + quoted(path) + " " + problem);
    }

    // "CcnK", its byte count (checked against what is there) and the kind; returns the kind.
    uint32_t recordStart(const std::string& what) {
        // Asks for both fields at once, so a file of a few bytes is reported as cut short before
        // its magic is judged.
        need(8, what);
        uint32_t magic = u32(what);
        if (magic != kRecordMagic) {
            bad("is not a plug-in state file (.fxp or .fxb): " + what + " starts with '" +
                magicText(magic) + "' instead of 'CcnK'");
        }
        uint32_t size = u32(what);
        // The size is only checked against the file's end; it does not move the position. In a
        // bank the next record is therefore expected right after the last field read from the one
        // before.
        if (size > remaining()) {
            bad("is cut short or damaged: " + what + " claims " + std::to_string(size) +
                " bytes, but only " + std::to_string(remaining()) + " follow");
        }
        return u32(what + "'s kind");
    }

    // The ID is compared as the signed 32-bit number the plug-in reports, so the same bits match
    // even with the top bit set.
    void checkPlugin(uint32_t id, vsthost::Instance& plugin, const std::string& what) {
        int32_t own = plugin.effect()->uniqueID;
        if (static_cast<int32_t>(id) != own) {
            bad("holds " + what + " of another plug-in: its plug-in ID is " +
                pluginIdText(static_cast<int32_t>(id)) + ", the plug-in in use has " +
                pluginIdText(own));
        }
    }

private:
    std::string path;
    const std::vector<uint8_t>& bytes;
    size_t position = 0;
};

// This flag decides which form is saved, and whether a file holding a chunk is accepted on
// loading.
bool usesChunks(vsthost::Instance& plugin) {
    return (plugin.effect()->flags & vst2::effFlagsProgramChunks) != 0;
}

// effGetChunk: index 1 asks for the current program, 0 for the whole bank.
std::vector<uint8_t> pluginChunk(vsthost::Instance& plugin, bool program) {
    // The plug-in hands out a pointer to memory of its own, so the bytes are copied before
    // anything else is asked of it. No pointer, or a size of zero or less, gives an empty vector.
    void* data = nullptr;
    intptr_t size = plugin.dispatch(vst2::effGetChunk, program ? 1 : 0, 0, &data);
    if (size <= 0 || data == nullptr) return {};
    const auto* begin = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(begin, begin + size);
}

// The index has the same meaning as in pluginChunk. A return value of 0 is taken as a refusal and
// reported through the reader, which knows the file's path.
void setPluginChunk(vsthost::Instance& plugin, const std::vector<uint8_t>& chunk, bool program,
                    Reader& reader) {
    intptr_t loaded =
        plugin.dispatch(vst2::effSetChunk, program ? 1 : 0, static_cast<intptr_t>(chunk.size()),
                        const_cast<uint8_t*>(chunk.data()));
    if (loaded == 0) reader.bad("holds a chunk the plug-in refused");
}

// Reads the program now selected; the index order here is also the order of the values in the
// file.
std::vector<float> parameterValues(vsthost::Instance& plugin) {
    std::vector<float> values;
    for (int i = 0; i < plugin.numParameters(); ++i)
        values.push_back(plugin.getParameter(i));
    return values;
}

void writeProgramValues(Writer& out, vsthost::Instance& plugin, const std::string& name,
                        const std::vector<float>& values) {
    // In a bank this record follows others in the same buffer, so its start is remembered for
    // closeRecord().
    const size_t start = out.bytes.size();
    out.u32(kRecordMagic);
    out.u32(0);
    out.u32(kProgramValues);
    out.u32(1);
    out.u32(static_cast<uint32_t>(plugin.effect()->uniqueID));
    out.u32(static_cast<uint32_t>(plugin.effect()->version));
    out.u32(static_cast<uint32_t>(values.size()));
    out.name(name);
    for (float value : values)
        out.f32(value);
    out.closeRecord(start);
}

// The values of one program record; the header is read already, up to the count.
std::string readProgramValues(Reader& in, vsthost::Instance& plugin, uint32_t count) {
    std::string name = in.name();
    // Dividing what is left avoids overflow in count * 4 and stops a false count before any value
    // is stored: with 10 bytes left, 2 values pass and 3 are refused.
    if (count > in.remaining() / 4) {
        in.bad("is cut short or damaged: it claims " + std::to_string(count) +
               " parameter values, but only " + std::to_string(in.remaining()) + " bytes follow");
    }
    // Values are collected and checked before the first is set, so a damaged record changes no
    // parameter of its program.
    std::vector<float> values;
    for (uint32_t i = 0; i < count; ++i) {
        float value = in.f32("a parameter value");
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too.
        if (!(value >= 0.0f && value <= 1.0f)) {
            in.bad("is damaged: parameter " + std::to_string(i) + " has the value " +
                   formatNumber(value, 6) + ", outside 0 to 1");
        }
        values.push_back(value);
    }
    const uint32_t own = static_cast<uint32_t>(plugin.numParameters());
    if (count != own) {
        std::fprintf(messages(),
                     "vexlo: warning: the state holds %u parameter values and the plug-in has "
                     "%u; the first %u were set\n",
                     count, own, std::min(count, own));
    }
    // Sets only the parameters both sides have. With 10 values in the file and 8 in the plug-in,
    // the last two are dropped; the other way round, the plug-in's extra parameters keep their
    // values.
    for (uint32_t i = 0; i < count && i < own; ++i)
        plugin.setParameter(static_cast<int>(i), values[i]);
    plugin.dispatch(vst2::effSetProgramName, 0, 0, name.data());
    return name;
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
    struct stat st {};
    // stat() comes first because it gives a precise reason in errno, and lets a folder or an
    // oversized file be refused before any reading.
    if (stat(path.c_str(), &st) != 0)
        fail(kExitInput, "cannot read state file " + quoted(path) + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) fail(kExitInput, "state file " + quoted(path) + " is a folder");
    if (st.st_size > kLargestFile) {
        fail(kExitInput, "state file " + quoted(path) + " is too large (" +
                             std::to_string(st.st_size) + " bytes) to be a plug-in state");
    }
    // The size a device or a pipe reports says nothing: the reading itself stops at the limit.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(kExitInput, "cannot read state file " + quoted(path));
    std::vector<uint8_t> bytes;
    char buffer[65536];
    // The last block is usually short: read() then fails but gcount() is above zero, so its bytes
    // are still taken. The next round reads nothing and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() > static_cast<size_t>(kLargestFile)) {
            fail(kExitInput, "state file " + quoted(path) + " holds more than " +
                                 std::to_string(kLargestFile) +
                                 " bytes, too many to be a plug-in state");
        }
    }
    // Reaching the end also makes the stream fail, so only bad(), a real read error, counts here.
    if (in.bad()) fail(kExitInput, "cannot read state file " + quoted(path));
    return bytes;
}

} // namespace

// Looks at the first byte that would be dropped. With 26 ASCII letters and a two-byte "é" (28
// bytes), byte 27 is a continuation byte, so the cut moves back to 26 and the whole "é" goes.
std::string fitProgramName(const std::string& name) {
    if (name.size() <= kLongestProgramName) return name;
    size_t end = kLongestProgramName;
    // Back over continuation bytes (10xxxxxx) to the start of the character that is cut.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80)
        --end;
    return name.substr(0, end);
}

void checkStatePath(const std::string& path) {
    // Once this check has passed, isBank() can treat every path that is not .fxb as a single
    // program.
    std::string extension = toLower(path.substr(path.size() >= 4 ? path.size() - 4 : 0));
    if (extension != ".fxp" && extension != ".fxb") {
        fail(kExitUsage, "cannot tell the kind of state file " + quoted(path) +
                             "; name it .fxp (one program) or .fxb (a bank)");
    }
}

// All questions to the plug-in are asked here; write() uses only the bytes kept. Saving a bank of
// values selects the other programs in turn, so the plug-in must not be producing audio from its
// current program meanwhile.
StateFile::StateFile(vsthost::Instance& plugin, const std::string& path,
                     const std::string& programName)
    : path(path) {
    checkStatePath(path);
    const std::string name = programName.empty() ? plugin.programName() : programName;
    if (name.size() > kLongestProgramName) {
        std::fprintf(messages(),
                     "vexlo: warning: the program name %s is %zu bytes long and a state file "
                     "holds %zu; %s is stored\n",
                     quoted(name).c_str(), name.size(), kLongestProgramName,
                     quoted(fitProgramName(name)).c_str());
    }
    // Opened before the state is collected, so an output that cannot be created fails before any
    // program is switched.
    output = std::make_unique<PendingOutput>(path, "state file");
    Writer out;
    const uint32_t id = static_cast<uint32_t>(plugin.effect()->uniqueID);
    const uint32_t version = static_cast<uint32_t>(plugin.effect()->version);
    const bool chunks = usesChunks(plugin);
    if (!isBank(path)) {
        if (!chunks) {
            writeProgramValues(out, plugin, name, parameterValues(plugin));
        } else {
            // After the common 56-byte header come the chunk's length and its bytes. A chunk of
            // 100 bytes makes a file of 160 bytes, whose record size is 152.
            std::vector<uint8_t> chunk = pluginChunk(plugin, true);
            out.u32(kRecordMagic);
            out.u32(0);
            out.u32(kProgramChunk);
            out.u32(1);
            out.u32(id);
            out.u32(version);
            out.u32(static_cast<uint32_t>(plugin.numParameters()));
            out.name(name);
            out.u32(static_cast<uint32_t>(chunk.size()));
            out.raw(chunk.data(), chunk.size());
            out.closeRecord(0);
        }
    } else {
        const int current = plugin.program();
        const int programs = plugin.numPrograms();
        out.u32(kRecordMagic);
        out.u32(0);
        out.u32(chunks ? kBankChunk : kBankValues);
        // Version 2, because the current program's number follows the program count; the
        // single-program records are version 1.
        out.u32(2);
        out.u32(id);
        out.u32(version);
        out.u32(static_cast<uint32_t>(programs));
        out.u32(static_cast<uint32_t>(current));
        // The current program took 4 of the 128 reserved bytes, which leaves 124.
        out.zeros(124);
        if (chunks) {
            std::vector<uint8_t> chunk = pluginChunk(plugin, false);
            out.u32(static_cast<uint32_t>(chunk.size()));
            out.raw(chunk.data(), chunk.size());
        } else {
            // Selecting another program may replace the values in use (some plug-ins load
            // a program's values on selection), so the current one is kept as it stands
            // and put back afterwards.
            const std::string currentName = name;
            const std::vector<float> currentValues = parameterValues(plugin);
            for (int p = 0; p < programs; ++p) {
                if (p == current) {
                    writeProgramValues(out, plugin, currentName, currentValues);
                    continue;
                }
                // The values and the name can only be read from the selected program, so each one
                // has to be selected before it is recorded.
                plugin.setProgram(p);
                writeProgramValues(out, plugin, plugin.programName(), parameterValues(plugin));
            }
            if (programs > 1) {
                // The program is selected first and the values set after it; in the reverse order
                // the selection could overwrite them.
                plugin.setProgram(current);
                for (size_t i = 0; i < currentValues.size(); ++i)
                    plugin.setParameter(static_cast<int>(i), currentValues[i]);
            }
        }
        // The bank's own record starts at offset 0 and spans everything after it, including the
        // program records, which were closed one by one.
        out.closeRecord(0);
    }
    bytes = std::move(out.bytes);
}

void StateFile::write() {
    size_t done = 0;
    // A write may take only part of the data, so each round continues from done. An interrupted
    // call is repeated; any other failure leaves through fail() before commit(), so the unfinished
    // output is never put in place.
    while (done < bytes.size()) {
        ssize_t n = ::write(output->descriptor(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(kExitOutput,
                 "cannot write state file " + quoted(path) + ": " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    output->commit();
}

// Kind, format version, plug-in ID and chunk support are all checked before the plug-in is
// touched. After that, programs of a bank are applied as they are read, so an error in a later
// record leaves the earlier ones set.
std::string loadStateFile(vsthost::Instance& plugin, const std::string& path) {
    const std::vector<uint8_t> bytes = readWholeFile(path);
    Reader in(path, bytes);
    const uint32_t kind = in.recordStart("the file");
    const bool program = kind == kProgramValues || kind == kProgramChunk;
    if (!program && kind != kBankValues && kind != kBankChunk) {
        in.bad("is of an unknown kind '" + magicText(kind) +
               "' (a program is 'FxCk' or 'FPCh', a bank 'FxBk' or 'FBCh')");
    }
    const std::string what = program ? "a program" : "a bank";
    const uint32_t version = in.u32("the format version");
    if (version < 1 || version > 2)
        in.bad("has format version " + std::to_string(version) + "; 1 and 2 are known");
    in.checkPlugin(in.u32("the plug-in ID"), plugin, what);
    // Read only to move past it: a state from another version of the same plug-in is accepted.
    in.u32("the plug-in version");
    const uint32_t count = in.u32(program ? "the parameter count" : "the program count");
    const bool chunk = kind == kProgramChunk || kind == kBankChunk;
    if (chunk && !usesChunks(plugin))
        in.bad("holds " + what + " as a chunk, and the plug-in in use keeps no chunks");

    if (program) {
        if (!chunk) return readProgramValues(in, plugin, count);
        std::string name = in.name();
        const uint32_t size = in.u32("the chunk size");
        if (size > in.remaining()) {
            in.bad("is cut short or damaged: its chunk claims " + std::to_string(size) +
                   " bytes, but only " + std::to_string(in.remaining()) + " follow");
        }
        std::vector<uint8_t> data = in.take(size, "the chunk");
        // The name is set after the chunk, so the name in the file wins over one that loading the
        // chunk may bring.
        setPluginChunk(plugin, data, true, in);
        plugin.dispatch(vst2::effSetProgramName, 0, 0, name.data());
        return name;
    }

    // Version 1 has no current program and keeps all 128 bytes reserved, so the first program is
    // taken. Either way 128 bytes are consumed.
    const uint32_t current = version >= 2 ? in.u32("the current program") : 0;
    in.skip(version >= 2 ? 124 : 128, "the bank header");
    if (chunk) {
        const uint32_t size = in.u32("the chunk size");
        if (size > in.remaining()) {
            in.bad("is cut short or damaged: its chunk claims " + std::to_string(size) +
                   " bytes, but only " + std::to_string(in.remaining()) + " follow");
        }
        setPluginChunk(plugin, in.take(size, "the chunk"), false, in);
        return {};
    }
    const int programs = plugin.numPrograms();
    // Limits the file's number to programs that exist: 200 in a plug-in with 128 programs becomes
    // 127. The test for zero keeps programs - 1 from turning into a huge unsigned number.
    const uint32_t selected = programs > 0 ? std::min<uint32_t>(current, programs - 1) : 0;
    std::vector<float> selectedValues;
    std::string selectedName;
    // Each program needs at least its 56-byte header, so 1000 bytes can hold no more than 17
    // programs; a larger count is refused before the loop starts.
    if (count > in.remaining() / kProgramHeader) {
        in.bad("is cut short or damaged: it claims " + std::to_string(count) +
               " programs, but only " + std::to_string(in.remaining()) + " bytes follow");
    }
    if (static_cast<int64_t>(count) != programs) {
        std::fprintf(messages(),
                     "vexlo: warning: the bank holds %u programs and the plug-in has %d; the "
                     "first %d were set\n",
                     count, programs, std::min(static_cast<int>(count), programs));
    }
    for (uint32_t p = 0; p < count; ++p) {
        const std::string record = "program " + std::to_string(p);
        if (in.recordStart(record) != kProgramValues)
            in.bad("is damaged: " + record + " of the bank is not a parameter program ('FxCk')");
        in.u32(record + "'s version");
        in.checkPlugin(in.u32(record + "'s plug-in ID"), plugin, record);
        in.u32(record + "'s plug-in version");
        const uint32_t values = in.u32(record + "'s parameter count");
        // Programs beyond the plug-in's own are still checked and read past, so damage in them is
        // reported as well.
        if (static_cast<int>(p) < programs) {
            plugin.setProgram(static_cast<int>(p));
            const std::string name = readProgramValues(in, plugin, values);
            if (p == selected) {
                // Read back from the plug-in, not taken from the file, so parameters the file did
                // not cover are restored too.
                selectedValues = parameterValues(plugin);
                selectedName = name;
            }
        } else {
            in.name();
            in.skip(static_cast<size_t>(values) * 4, record + "'s values");
        }
    }
    if (programs <= 0) return {};
    // Selecting a program may load its stored values over the ones just set (this plug-in's
    // programs do): the selected program's values from the file are set again after it.
    plugin.setProgram(static_cast<int>(selected));
    for (size_t i = 0; i < selectedValues.size(); ++i)
        plugin.setParameter(static_cast<int>(i), selectedValues[i]);
    // No values were kept if the file has no record for the selected program; its name then stays
    // as it is and an empty one is returned.
    if (!selectedValues.empty())
        plugin.dispatch(vst2::effSetProgramName, 0, 0, selectedName.data());
    return selectedName;
}

} // namespace vexlo::cli
