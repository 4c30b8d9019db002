// The lilv side of the test host: the bundle is found and read through its
// Turtle files, ports are looked up by symbol with their Turtle defaults, and
// state goes through lilv's state objects, as in the hosts built on lilv.

#include <lilv/lilv.h>

#include "lv2/ports.h"
#include "lv2_host.h"

namespace lv2host {

namespace {

// Owns the lilv world and the plug-in instance, and fills the port tables inherited from Instance
// out of the Turtle data. State passes through lilv, which reads and writes control values through
// the two static callbacks, with this object as their user pointer.
class LilvHostInstance final : public Instance {
public:
    // Works in a fixed order: load the bundle, find the plug-in, read its ports, instantiate,
    // attach. The object is held by a smart pointer from the start, so an early return runs the
    // destructor, which copes with a world that has no instance yet.
    static std::unique_ptr<Instance> create(const std::string& bundle, double sampleRate,
                                            std::string& error) {
        std::unique_ptr<LilvHostInstance> instance(new LilvHostInstance());
        instance->world = lilv_world_new();
        // The slash is required: LV2 bundle URIs name a folder and end in "/", and the relative
        // paths in the manifest resolve against them.
        LilvNode* bundleUri = lilv_new_file_uri(instance->world, nullptr, (bundle + "/").c_str());
        lilv_world_load_bundle(instance->world, bundleUri);
        lilv_node_free(bundleUri);
        LilvNode* pluginUri = lilv_new_uri(instance->world, vexlo::lv2::kPluginUri);
        const LilvPlugins* plugins = lilv_world_get_all_plugins(instance->world);
        // The result belongs to the world and must not be freed here. The URI node is ours and is
        // needed just for the lookup.
        instance->plugin = lilv_plugins_get_by_uri(plugins, pluginUri);
        lilv_node_free(pluginUri);
        if (instance->plugin == nullptr) {
            error = "lilv finds no Vexlo in " + bundle;
            return nullptr;
        }
        // Needs only the Turtle data, so a bundle with too few audio ports is refused before the
        // plug-in is instantiated.
        if (!instance->readPorts(error)) return nullptr;
        instance->lilvInstance =
            lilv_plugin_instantiate(instance->plugin, sampleRate, instance->features());
        if (instance->lilvInstance == nullptr) {
            error = "lilv could not instantiate the plug-in";
            return nullptr;
        }
        instance->attach(lilv_instance_get_descriptor(instance->lilvInstance),
                         lilv_instance_get_handle(instance->lilvInstance));
        return instance;
    }

    // The instance goes before the world, because its plug-in description lives in the world. LV2
    // also wants an activated instance deactivated before cleanup.
    ~LilvHostInstance() override {
        if (lilvInstance != nullptr) {
            if (activated) lilv_instance_deactivate(lilvInstance);
            lilv_instance_free(lilvInstance);
        }
        // The base destructor runs after this body, so it must not find a handle that no longer
        // exists.
        handle = nullptr; // freed by lilv
        if (world != nullptr) lilv_world_free(world);
    }

    const LilvPlugin* lilvPlugin() const { return plugin; }
    LilvWorld* lilvWorld() const { return world; }

    // The state is cleared first, so a failed save leaves it empty. lilv gathers the control
    // values through portValue and the plug-in's own state through its state interface.
    bool save(SavedState& state) override {
        state = SavedState();
        LilvState* saved = lilv_state_new_from_instance(
            plugin, lilvInstance, urids().mapFeature(), nullptr, nullptr, nullptr, nullptr,
            portValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        if (saved == nullptr) return false;
        // Kept as lilv's own text form, which is what a session file holds.
        char* text = lilv_state_to_string(world, urids().mapFeature(), urids().unmapFeature(),
                                          saved, "urn:vexlo-test:state", nullptr);
        lilv_state_free(saved);
        if (text == nullptr) return false;
        const std::string turtle = text;
        // The string was allocated by lilv and has to be released by it, hence the copy first.
        lilv_free(text);
        state.properties["turtle"] = {"text", std::vector<uint8_t>(turtle.begin(), turtle.end())};
        return true;
    }

    // Looks for the single "turtle" entry that save() writes and refuses a state without it. True
    // means that the text was parsed; values that setPortValue ignores do not change the result.
    bool restore(const SavedState& state) override {
        const auto found = state.properties.find("turtle");
        if (found == state.properties.end()) return false;
        const std::string turtle(found->second.value.begin(), found->second.value.end());
        LilvState* loaded = lilv_state_new_from_string(world, urids().mapFeature(), turtle.c_str());
        if (loaded == nullptr) return false;
        lilv_state_restore(loaded, lilvInstance, setPortValue, this, 0, nullptr);
        lilv_state_free(loaded);
        return true;
    }

private:
    LilvHostInstance() = default;

    bool readPorts(std::string& error) {
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        // Both tables are sized by the total number of ports, so a port index addresses them
        // directly. Ports that are not controls keep 0 and an empty symbol.
        controlValues.assign(count, 0.0f);
        controlSymbols.assign(count, "");
        std::vector<float> defaults(count, 0.0f);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        LilvNode* controlClass = lilv_new_uri(world, LILV_URI_CONTROL_PORT);
        LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
        LilvNode* audioClass = lilv_new_uri(world, LILV_URI_AUDIO_PORT);
        LilvNode* inputClass = lilv_new_uri(world, LILV_URI_INPUT_PORT);
        int audioIn = 0, audioOut = 0;
        for (uint32_t index = 0; index < count; ++index) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
            const bool input = lilv_port_is_a(plugin, port, inputClass);
            if (lilv_port_is_a(plugin, port, controlClass)) {
                portIndexes[symbol] = index;
                controlSymbols[index] = symbol;
                controlValues[index] = defaults[index];
            } else if (lilv_port_is_a(plugin, port, atomClass)) {
                transportIndex = index;
            } else if (lilv_port_is_a(plugin, port, audioClass)) {
                // Slots 0 and 1 hold the inputs, 2 and 3 the outputs, whatever order the ports are
                // declared in. The limits keep further audio ports from writing past their pair.
                if (input && audioIn < 2) audioIndexes[audioIn++] = index;
                if (!input && audioOut < 2) audioIndexes[2 + audioOut++] = index;
            }
        }
        lilv_node_free(controlClass);
        lilv_node_free(atomClass);
        lilv_node_free(audioClass);
        lilv_node_free(inputClass);
        if (audioIn != 2 || audioOut != 2) {
            error = "the Turtle does not declare two audio inputs and two outputs";
            return false;
        }
        return true;
    }

    // Called by lilv for a port's value while saving. Null means there is none, and size and type
    // are then left alone. The pointer leads into controlValues, so that table must not be resized
    // during the save.
    static const void* portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
        auto* self = static_cast<LilvHostInstance*>(user);
        if (!self->hasControl(symbol)) return nullptr;
        *size = sizeof(float);
        *type = self->urids().map(LV2_ATOM__Float);
        return &self->controlValues[self->portIndexes.at(symbol)];
    }

    // Called by lilv for each saved port value on restore. Unknown symbols are skipped, and size
    // and type are checked before the value is read as a float.
    static void setPortValue(const char* symbol, void* user, const void* value, uint32_t size,
                             uint32_t type) {
        auto* self = static_cast<LilvHostInstance*>(user);
        if (!self->hasControl(symbol) || size != sizeof(float) ||
            type != self->urids().map(LV2_ATOM__Float))
            return;
        self->setControl(symbol, *static_cast<const float*>(value));
    }

    LilvWorld* world = nullptr;
    // Borrowed from the world and valid only as long as it is.
    const LilvPlugin* plugin = nullptr;
    LilvInstance* lilvInstance = nullptr;
};

} // namespace

// Returns null on failure, with the reason in error.
std::unique_ptr<Instance> openWithLilv(const std::string& bundle, double sampleRate,
                                       std::string& error) {
    return LilvHostInstance::create(bundle, sampleRate, error);
}

} // namespace lv2host
