// A host in plain C that needs nothing but the C library, so it can be built against
// any glibc: loads Vexlo.so, makes allocations fail inside it to see that it catches
// the exceptions that follow, then renders a second in a few modes and closes it.
//   c_host PLUGIN [LIBC_VERSION LIBRARY_FOLDER]
// With the last two, the C library must be that version and every library loaded
// from that folder tree.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The VST 2.4 effect record, as far as a host uses it.
typedef struct Effect Effect;
typedef intptr_t (*Callback)(Effect*, int32_t, int32_t, intptr_t, void*, float);
typedef void (*Process)(Effect*, float**, float**, int32_t);
struct Effect {
    int32_t magic;
    Callback dispatcher;
    Process process;
    void (*setParameter)(Effect*, int32_t, float);
    float (*getParameter)(Effect*, int32_t);
    int32_t numPrograms, numParams, numInputs, numOutputs, flags;
    intptr_t reserved1, reserved2;
    int32_t initialDelay, realQualities, offQualities;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueId, version;
    Process processReplacing;
};
typedef Effect* (*EntryPoint)(Callback);

enum { effOpen = 0, effClose = 1, effSetSampleRate = 10, effSetBlockSize = 11 };
enum { effMainsChanged = 12, audioMasterVersion = 1 };
enum { kEngine = 1, kMode = 2, kEffect = 3, kMix = 9 };
enum { kRate = 48000, kBlock = 512 };

// Every request of at least this many bytes fails while it is below SIZE_MAX. The
// plug-in allocates with the process's malloc, so this reaches inside it. Only this
// thread's requests fail: the loader threads of open instances run on meanwhile.
static __thread size_t refuseFrom = SIZE_MAX;
static __thread unsigned refused = 0;
extern void* __libc_malloc(size_t size);
void* malloc(size_t size) {
    if (size >= refuseFrom) {
        ++refused;
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

static intptr_t hostCallback(Effect* effect, int32_t opcode, int32_t index, intptr_t value,
                             void* ptr, float opt) {
    (void)effect, (void)index, (void)value, (void)ptr, (void)opt;
    return opcode == audioMasterVersion ? 2400 : 0;
}

static int fail(const char* what) {
    fprintf(stderr, "c_host: %s\n", what);
    return 1;
}

static intptr_t dispatch(Effect* effect, int32_t opcode, intptr_t value, float opt) {
    return effect->dispatcher(effect, opcode, 0, value, NULL, opt);
}

static const char* libraryFolder = NULL;
static int foreign = 0;

static int checkLoaded(struct dl_phdr_info* object, size_t size, void* data) {
    (void)size, (void)data;
    const char* slash = strrchr(object->dlpi_name, '/');
    const char* leaf = slash != NULL ? slash + 1 : object->dlpi_name;
    if (strncmp(leaf, "lib", 3) != 0 && strncmp(leaf, "ld-", 3) != 0) return 0;
    if (strncmp(object->dlpi_name, libraryFolder, strlen(libraryFolder)) != 0) {
        fprintf(stderr, "c_host: %s is not from %s\n", object->dlpi_name, libraryFolder);
        foreign = 1;
    }
    return 0;
}

// A test signal with tone and transients: two sines and a click every quarter second.
static void fillInput(float* left, float* right, int32_t frames, int64_t start) {
    for (int32_t i = 0; i < frames; ++i) {
        const int64_t n = start + i;
        const double t = (double)n / kRate;
        const float click = (n % (kRate / 4)) < 64 ? 0.5f : 0.0f;
        left[i] = (float)(0.3 * sin(2.0 * M_PI * 220.0 * t)) + click;
        right[i] = (float)(0.3 * sin(2.0 * M_PI * 331.0 * t)) - click;
    }
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return fail("usage: c_host PLUGIN [LIBC_VERSION LIBRARY_FOLDER]");
    printf("C library %s\n", gnu_get_libc_version());
    if (argc == 4 && strcmp(gnu_get_libc_version(), argv[2]) != 0)
        return fail("not the C library asked for");

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return fail(dlerror());
    if (argc == 4) {
        libraryFolder = argv[3];
        dl_iterate_phdr(checkLoaded, NULL);
        if (foreign) return fail("a library came from outside the folder");
    }
    EntryPoint entry = (EntryPoint)dlsym(library, "VSTPluginMain");
    if (entry == NULL) return fail("no VSTPluginMain");

    Effect* effect = entry(hostCallback);
    if (effect == NULL || effect->magic != 0x56737450) return fail("no effect record");
    dispatch(effect, effOpen, 0, 0.0f);
    dispatch(effect, effSetSampleRate, 0, (float)kRate);
    dispatch(effect, effSetBlockSize, kBlock, 0.0f);

    static float in[2][kBlock], out[2][kBlock];
    float* inputs[2] = {in[0], in[1]};
    float* outputs[2] = {out[0], out[1]};

    // Out of memory for the engine's delay lines: activation and the next block throw
    // inside the plug-in and are caught there; the block leaves the outputs untouched.
    refused = 0;
    refuseFrom = 64 * 1024;
    dispatch(effect, effMainsChanged, 1, 0.0f);
    fillInput(in[0], in[1], kBlock, 0);
    for (int32_t i = 0; i < kBlock; ++i)
        out[0][i] = out[1][i] = 7.0f;
    effect->processReplacing(effect, inputs, outputs, kBlock);
    refuseFrom = SIZE_MAX;
    if (refused < 2 || out[0][0] != 7.0f || out[1][kBlock - 1] != 7.0f)
        return fail("activation without memory");

    // Out of memory while an instance is built: the entry point catches it. (The first
    // exception above has given this thread the plug-in's thread-local block, which the
    // loader would otherwise allocate here and end the process without.)
    refused = 0;
    refuseFrom = 0;
    Effect* refusedEffect = entry(hostCallback);
    refuseFrom = SIZE_MAX;
    if (refusedEffect != NULL || refused == 0) return fail("entry point without memory");

    static const int modes[][2] = {{0, 0}, {1, 5}, {3, 8}, {5, 11}};
    for (size_t m = 0; m < sizeof modes / sizeof modes[0]; ++m) {
        effect->setParameter(effect, kEngine, (float)modes[m][0] / 5.0f);
        effect->setParameter(effect, kMode, (float)modes[m][1] / 11.0f);
        effect->setParameter(effect, kEffect, 0.8f);
        effect->setParameter(effect, kMix, 1.0f);
        double energy = 0.0;
        uint32_t hash = 2166136261u;
        int finite = 1;
        for (int64_t done = 0; done < kRate;) {
            const int32_t frames = kRate - done < kBlock ? (int32_t)(kRate - done) : kBlock;
            fillInput(in[0], in[1], frames, done);
            effect->processReplacing(effect, inputs, outputs, frames);
            for (int c = 0; c < 2; ++c)
                for (int32_t i = 0; i < frames; ++i) {
                    const float v = out[c][i];
                    if (!isfinite(v)) finite = 0;
                    energy += (double)v * v;
                    uint32_t bits;
                    memcpy(&bits, &v, sizeof bits);
                    hash = (hash ^ bits) * 16777619u;
                }
            done += frames;
        }
        const double rms = sqrt(energy / (2.0 * kRate));
        printf("engine %d mode %2d: rms %.4f, output hash %08x\n", modes[m][0], modes[m][1], rms,
               hash);
        if (!finite) return fail("output is not finite");
        if (!(rms > 1e-3)) return fail("output is silent");
    }

    dispatch(effect, effMainsChanged, 0, 0.0f);
    dispatch(effect, effClose, 0, 0.0f);
    dlclose(library);
    printf("loaded, caught out of memory, rendered and closed\n");
    return 0;
}
