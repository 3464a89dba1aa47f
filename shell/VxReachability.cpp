#include "shell/VxReachability.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxkernel/ProgramError.h"
#include "platform/vxkernel/VxDirectObject.h"
#include "platform/vxkernel/VxTransitQueue.h"
#include "platform/vxsubstrate/VxMainThreadAction.h"
#include "shell/ReachabilityBroker.h"

namespace {

// The native record of one object.
struct VxReachabilityRecord {
    VxReachabilityRecord() = default;
    VxReachabilityRecord(const VxReachabilityRecord&) = delete;
    VxReachabilityRecord& operator=(const VxReachabilityRecord&) = delete;
    // Normally torn down already; this covers a record whose object was never completed.
    ~VxReachabilityRecord() {
        VxTransitQueue_release(queue);
        VxMainThreadAction_release(action);
    }

    std::shared_ptr<ReachabilityBroker> broker;
    VxTransitQueue* queue = nullptr;       // retained
    VxMainThreadAction* action = nullptr;  // copied
    std::atomic<int32_t> references{0};
    // The object's link to the record: set while the object holds it, moved out when it lets go.
    std::shared_ptr<VxReachabilityRecord> link;
};

int invalidateReference(lua_State* L);
int finalize(lua_State* L);

const VxDirectObjectMethod kMethods[] = {{"invalidateReference", invalidateReference}, {nullptr, nullptr}};
const VxDirectObjectClass kClass = {"VxReachability", 16, kMethods, finalize};

// The object's second word: its record, or null once invalidated.
VxReachabilityRecord* recordOf(void* object) {
    VxReachabilityRecord* record = nullptr;
    std::memcpy(&record, static_cast<char*>(object) + sizeof(void*), sizeof record);
    return record;
}

void setRecordOf(void* object, VxReachabilityRecord* record) {
    std::memcpy(static_cast<char*>(object) + sizeof(void*), &record, sizeof record);
}

// VxReachability_onReachabilityChanged: one cargo, then the action.
void onReachabilityChanged(VxReachabilityRecord& record, bool reachable) {
    // An object that let go of its record posts nothing more.
    if (!record.link) {
        return;
    }
    VxTransitCargo* cargo = VxTransitQueue_newCargo();
    VxTransitCargo_newTable(cargo, 1);
    VxTransitCargo_pushBoolean(cargo, "isReachable", reachable ? 1 : 0);
    VxTransitQueue_enqueueAndReleaseCargo(record.queue, cargo);
    VxMainThreadAction_trigger(record.action);
}

// Unlinks the record from the object and releases what it holds; the record goes with the last
// reference to it (the broker's callback goes with the broker).
void tearDown(void* object) {
    VxReachabilityRecord* record = recordOf(object);
    setRecordOf(object, nullptr);
    std::shared_ptr<VxReachabilityRecord> keep = std::move(record->link);
    record->broker.reset();
    if (record->queue != nullptr) {
        VxTransitQueue_release(record->queue);
        record->queue = nullptr;
    }
    if (record->action != nullptr) {
        VxMainThreadAction_release(record->action);
        record->action = nullptr;
    }
}

// VxReachability_invalidateReference_L: obj:invalidateReference() -> nothing.
int invalidateReference(lua_State* L) {
    void* object = VxDirectObject_checkFromLua(L, 1, &kClass);
    VxReachabilityRecord* record = recordOf(object);
    if (record == nullptr) {
        VxThrowProgramError("Invalidate");
    }
    if (record->references.fetch_sub(1, std::memory_order_seq_cst) - 1 > 0) {
        return 0;
    }
    tearDown(object);
    return 0;
}

// Lua collects the object: whatever references it still had go with it.
int finalize(lua_State* L) {
    void* object = VxDirectObject_checkFromLua(L, 1, &kClass);
    if (recordOf(object) != nullptr) {
        tearDown(object);
    }
    return 0;
}

using QueueHandle = std::unique_ptr<VxTransitQueue, void (*)(VxTransitQueue*)>;
using ActionHandle = std::unique_ptr<VxMainThreadAction, void (*)(VxMainThreadAction*)>;

}  // namespace

// VxReachability_new_L(queue, action, url) -> object.
extern "C" int VxReachability_new_L(lua_State* L) {
    return vx::luaBoundary(L, [L] {
        if (lua_gettop(L) != 3) {
            return luaL_error(L, "Wrong number of arguments to create VxReachability");
        }
        // Every argument is checked before anything is made: a bad one leaves nothing retained.
        QueueHandle queue(VxTransitQueue_checkRetainFromLua(L, 1), VxTransitQueue_release);
        ActionHandle action(VxMainThreadAction_copy(L, 2), VxMainThreadAction_release);
        const std::string url = VxLua_checkNativeString(L, 3);

        void* object = VxDirectObject_checkPushAllocToLua(L, &kClass);
        if (object == nullptr) {
            VxThrowProgramError("Pointer was null: result");
        }
        auto record = std::make_shared<VxReachabilityRecord>();
        record->queue = queue.release();
        record->action = action.release();
        // The report callback holds the record itself, never the Lua object.
        record->broker = ReachabilityBroker::initWithUrl(url, [record](bool reachable) {
            onReachabilityChanged(*record, reachable);
        });
        record->references.store(1, std::memory_order_seq_cst);
        record->link = record;
        setRecordOf(object, record.get());
        return 1;
    });
}
