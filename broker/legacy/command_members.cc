#include "broker/legacy/command_members.h"

#include <optional>
#include <utility>
#include <vector>

#include "broker/embedded/cipher.h"
#include "platform/prefix.h"

namespace legacy {

const nlohmann::json::array_t* ArrayMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto member = object.find(name);
    if (member == object.end() || !member->is_array()) return nullptr;
    return member->get_ptr<const nlohmann::json::array_t*>();
}

nlohmann::json CopyWithoutRecursion(const nlohmann::json& value) {
    nlohmann::json copy;
    // Each pending pair is a value and its place in the copy. Places stay
    // where they are: object members are map nodes, and an array is sized
    // once before its elements are filled in.
    std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> pending = {{&value, &copy}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->is_object()) {
            *to = nlohmann::json::object();
            for (auto member = from->begin(); member != from->end(); ++member) {
                pending.emplace_back(&member.value(), &(*to)[member.key()]);
            }
        } else if (from->is_array()) {
            *to = nlohmann::json::array();
            auto& elements = to->get_ref<nlohmann::json::array_t&>();
            elements.resize(from->size());
            for (std::size_t i = 0; i < elements.size(); ++i) pending.emplace_back(&(*from)[i], &elements[i]);
        } else {
            *to = *from;  // a scalar
        }
    }
    return copy;
}

DecryptedText DecryptMember(const std::string& encrypted) {
    DecryptedText out;
    char area[kDecryptParamArea] = {};
    // A command fits in one 50000-byte message, so the length fits an int.
    const int length = encrypted.size() > INT_MAX ? INT_MAX : static_cast<int>(encrypted.size());
    const int result = DecryptParam(length, encrypted.c_str(), area);
    out.tooLong = result == -3;
    area[kDecryptParamArea - 1] = '\0';
    out.text = area;
    return out;
}

bool AppendChecked(std::string& path, std::string_view sub) {
    const std::optional<std::string> windowsForm = platform::ToWindowsPath(path);
    if (!windowsForm || windowsForm->size() + sub.size() + 2 > platform::kMaxPath) return false;
    std::optional<std::string> joined = platform::AppendPath(path, sub);
    if (!joined) return false;
    path = std::move(*joined);
    return true;
}

}  // namespace legacy
