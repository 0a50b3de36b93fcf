// The checking mode (KIVO_SIM_CHECK): the device sources are compiled with the compiler's thread-sanitizer
// instrumentation, which calls the __tsan_* hooks (kivo_sim_check_hooks.h) before every load and store; they track the
// elements of the registered shared arrays (see kivo_sim_check.h) and report the first of these findings of a
// block, which the scheduler turns into the block's fault:
//   - a race: two threads of the block access one element between the same two barriers and one of them
//     writes; for two lanes of one warp, a warp-level synchronisation between the accesses orders them too
//     (lanes of a warp are not run in lockstep);
//   - an uninitialised read: an element that no thread of this block has written (a copy of such an element
//     into another leaves the destination unwritten instead: the instrumentation announces a copy as a store
//     and at once a load of the same size; arrays declared kMayReadUnwritten return all bits set);
//   - an out-of-bounds access: the guard bytes before or after an array.
// Blocks run one at a time in this mode (static shared arrays), so the state is global. Each 4-byte unit of the
// writable segment of a module that holds shared arrays has a shadow entry (mapped lazily, touched only for
// the arrays).
#include "check.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "cuda_runtime.h"
#include "kivo_sim_check.h"

namespace kivo::sim::check {

namespace {

constexpr std::uint16_t kNobody = 0xFFFF;

struct Access {
    std::uint32_t barriers = 0;  // the block's barriers passed before it
    std::uint32_t warp_syncs = 0;  // the thread's warp's synchronisations (barriers included) before it
    std::uint16_t thread = kNobody;
    const void* pc = nullptr;
};

struct Unit {
    std::uint32_t block = 0;  // the block whose accesses the entry holds; older ones count as none
    Access write;
    Access reads[2];  // readers since the last write (two distinct threads at most)
};

struct Array {
    std::uintptr_t base;
    std::size_t bytes, element;
    int flags;
    const char* type;
    const char* file;
    int line;
};

constexpr std::uint32_t kGuardBit = 0x80000000u;

// The writable segment of a module (this library, or a test's executable) where static shared arrays lie, and
// its shadow.
struct Shadow {
    std::uintptr_t lo = 0, hi = 0;
    std::uint32_t* owner = nullptr;  // per unit: array index + 1, with kGuardBit for its guards; 0 for none
    Unit* units = nullptr;
};

// The writable segment that holds `address`.
struct Segment {
    std::uintptr_t address, lo = 0, hi = 0;
};

int find_segment(dl_phdr_info* info, std::size_t, void* data) {
    auto* s = static_cast<Segment*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + p.p_vaddr;
        if (p.p_type == PT_LOAD && (p.p_flags & PF_W) && s->address >= start && s->address < start + p.p_memsz) {
            s->lo = start & ~std::uintptr_t(3);
            s->hi = start + p.p_memsz;
            return 1;
        }
    }
    return 0;
}

void* map_zeros(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("simulation check: cannot map the shadow");
        std::abort();
    }
    return p;
}

constexpr int kModules = 4;
Shadow g_shadows[kModules];
int g_modules = 0;

// The shadow made for the segment holding `address`, or null.
const Shadow* existing_shadow(std::uintptr_t address) {
    for (int m = 0; m < g_modules; ++m) {
        if (address - g_shadows[m].lo < g_shadows[m].hi - g_shadows[m].lo) return &g_shadows[m];
    }
    return nullptr;
}

// The shadow of the segment holding `address`, made at its module's first array; null outside any segment.
const Shadow* shadow_for(std::uintptr_t address) {
    if (const Shadow* shadow = existing_shadow(address)) return shadow;
    Segment segment{address};
    if (g_modules == kModules || dl_iterate_phdr(&find_segment, &segment) == 0) return nullptr;
    const std::size_t n = (segment.hi - segment.lo + 3) / 4;
    g_shadows[g_modules] = Shadow{segment.lo, segment.hi, static_cast<std::uint32_t*>(map_zeros(n * 4)),
                                  static_cast<Unit*>(map_zeros(n * sizeof(Unit)))};
    return &g_shadows[g_modules++];
}

std::mutex g_arrays_mutex;  // registration runs inside the blocks, but on any host thread
std::vector<Array> g_arrays;

// The running block: set by the scheduler, one block at a time.
std::uint32_t g_block = 0;
int g_thread = -1;
std::uint32_t g_barriers = 0;
std::uint32_t g_warp_syncs[32];
std::string g_finding;

// The running thread's last access to a shared array, when it was a write: a load of the same size that
// follows at once is the other half of a copy.
struct LastWrite {
    bool valid = false;
    std::uintptr_t address = 0;
    std::size_t size = 0;
};
LastWrite g_last_write;

std::string where(const void* pc) {
    if (pc == nullptr) return "?";
    Dl_info info{};
    if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "?";
    const auto offset = reinterpret_cast<std::uintptr_t>(pc) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
    const char* module = *info.dli_fname != '\0' ? info.dli_fname : "/proc/self/exe";  // the program itself
    char command[4096];
    std::snprintf(command, sizeof command, "addr2line -i -e '%s' 0x%" PRIxPTR " 2>/dev/null", module, offset);
    std::string lines;
    int frames = 0;
    // The C library's popen spawns without fork(), so the runtime's fork handlers, which take the lock this
    // block holds, do not run.
    if (FILE* p = popen(command, "r")) {
        char line[2048];
        while (std::fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
            const std::size_t discriminator = l.find(" (discriminator");
            if (discriminator != std::string::npos) l.erase(discriminator);
            const std::size_t slash = l.rfind('/');
            if (slash != std::string::npos) l.erase(0, slash + 1);
            if (l.empty() || l[0] == '?' || l.rfind("kivo_sim", 0) == 0 || ++frames > 2) continue;
            lines += lines.empty() ? l : " (inlined in " + l + ")";
        }
        pclose(p);
    }
    if (!lines.empty()) return lines;
    std::ostringstream s;
    s << module << "+0x" << std::hex << offset;
    return s.str();
}

std::string thread_name(unsigned t) {
    const dim3 b = blockDim;
    std::ostringstream s;
    s << "thread (" << t % b.x << ", " << t / b.x % b.y << ", " << t / (b.x * b.y) << ")";
    return s.str();
}

std::string array_name(const Array& a) {
    std::string file = a.file;
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    std::ostringstream s;
    s << "the shared array " << a.type << " declared at " << file << ':' << a.line;
    return s.str();
}

std::string element_name(const Array& a, std::uintptr_t address) {
    std::ostringstream s;
    s << "element " << (address - a.base) / a.element;
    if (a.element > 4) s << " (byte " << (address - a.base) % a.element << ")";
    s << " of " << array_name(a);
    return s.str();
}

void find(const std::string& what) {
    if (g_finding.empty()) g_finding = what;
}

// Whether an earlier access by `a` and the running thread's access are unordered: no barrier between them,
// nor, for two lanes of one warp, a warp-level synchronisation.
bool unordered(const Access& a) {
    if (a.thread == kNobody || a.thread == unsigned(g_thread)) return false;
    if (a.thread / 32 == unsigned(g_thread) / 32) return a.warp_syncs == g_warp_syncs[g_thread / 32];
    return a.barriers == g_barriers;
}

void race(const Array& array, std::uintptr_t address, const Access& earlier, bool earlier_writes, bool writes,
          const void* pc) {
    std::ostringstream s;
    s << "race on " << element_name(array, address) << ": " << thread_name(earlier.thread)
      << (earlier_writes ? " writes it at " : " reads it at ") << where(earlier.pc) << ", "
      << thread_name(unsigned(g_thread)) << (writes ? " writes it at " : " reads it at ") << where(pc)
      << ", with no barrier between";
    if (earlier.thread / 32 == unsigned(g_thread) / 32) s << " (nor a warp synchronisation: one warp)";
    find(s.str());
}

// The running thread's access to `size` bytes at `pointer`: checked where they lie in a registered array or its
// guards.
void access(const void* pointer, std::size_t size, bool writes, const void* pc) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    if (g_thread < 0 || !g_finding.empty()) return;
    const Shadow* found = existing_shadow(address);
    if (found == nullptr) return;
    const Shadow& shadow = *found;
    const std::size_t units = (shadow.hi - shadow.lo) / 4;
    const std::size_t first = (address - shadow.lo) / 4;
    const std::size_t last = std::min((address + size - 1 - shadow.lo) / 4, units - 1);
    if (shadow.owner[first] == 0 && shadow.owner[last] == 0) return;
    const LastWrite before = g_last_write;
    g_last_write = LastWrite{writes, address, size};
    // A copy's load: the copy's destination gets the source's unwritten units.
    const bool copies = !writes && before.valid && before.size == size;
    for (std::size_t u = first; u <= last; ++u) {
        const std::uint32_t owner = shadow.owner[u];
        if (owner == 0) continue;
        const Array& array = g_arrays[(owner & ~kGuardBit) - 1];
        if (owner & kGuardBit) {
            std::ostringstream s;
            const long long at = static_cast<long long>(address) - static_cast<long long>(array.base);
            s << "out-of-bounds " << (writes ? "write" : "read") << " of " << array_name(array) << ": byte " << at
              << " (element "
              << (at < 0 ? (at - long(array.element) + 1) : at) / long(array.element) << " of "
              << array.bytes / array.element << ") by " << thread_name(unsigned(g_thread)) << " at " << where(pc);
            find(s.str());
            return;
        }
        Unit& unit = shadow.units[u];
        if (unit.block != g_block) unit = Unit{g_block, Access{}, {Access{}, Access{}}};
        const std::uintptr_t at = shadow.lo + 4 * u;
        const Access now{g_barriers, g_warp_syncs[g_thread / 32], static_cast<std::uint16_t>(g_thread), pc};
        if (writes) {
            if (unordered(unit.write)) return race(array, at, unit.write, true, true, pc);
            for (const Access& r : unit.reads) {
                if (unordered(r)) return race(array, at, r, false, true, pc);
            }
            unit.write = now;
            unit.reads[0] = unit.reads[1] = Access{};
        } else {
            if (unit.write.thread == kNobody) {
                if (array.flags & kMayReadUnwritten) {
                    std::memset(reinterpret_cast<void*>(at), 0xFF, 4);
                    continue;
                }
                if (copies) {
                    const std::size_t d = (before.address + (at - address) - shadow.lo) / 4;
                    shadow.units[d].write = Access{};
                    continue;
                }
                find("uninitialised read of " + element_name(array, at) + ": " + thread_name(unsigned(g_thread)) +
                     " reads it at " + where(pc) + ", and no thread of the block has written it");
                return;
            }
            if (unordered(unit.write)) return race(array, at, unit.write, true, false, pc);
            Access& r0 = unit.reads[0];
            if (r0.thread == kNobody || r0.thread == now.thread || r0.barriers != now.barriers) {
                r0 = now;
            } else {
                unit.reads[1] = now;
            }
        }
    }
}

}  // namespace

void register_array(const void* base, std::size_t bytes, std::size_t element, std::size_t guard, int flags,
                    const char* type, const char* file, int line) {
    const auto b = reinterpret_cast<std::uintptr_t>(base);
    std::lock_guard<std::mutex> lock(g_arrays_mutex);
    const Shadow* found = shadow_for(b);
    if (found == nullptr || b - guard < found->lo || b + bytes + guard > found->hi || b % 4 != 0 ||
        bytes % 4 != 0) {
        std::fprintf(stderr, "simulation check: the shared array at %s:%d is not a static array\n", file, line);
        std::abort();
    }
    const Shadow& shadow = *found;
    g_arrays.push_back(Array{b, bytes, element, flags, type, file, line});
    const auto id = static_cast<std::uint32_t>(g_arrays.size());
    const std::size_t first = (b - shadow.lo) / 4, n = bytes / 4, g = guard / 4;
    for (std::size_t u = first - g; u < first; ++u) shadow.owner[u] = id | kGuardBit;
    for (std::size_t u = first; u < first + n; ++u) shadow.owner[u] = id;
    for (std::size_t u = first + n; u < first + n + g; ++u) shadow.owner[u] = id | kGuardBit;
}

void begin_block() {
    ++g_block;
    g_barriers = 0;
    std::memset(g_warp_syncs, 0, sizeof g_warp_syncs);
    g_finding.clear();
    g_last_write = LastWrite{};
}

void begin_thread(unsigned thread) {
    g_thread = static_cast<int>(thread);
    g_last_write = LastWrite{};
}
void end_thread() { g_thread = -1; }

void barrier() {
    ++g_barriers;
    for (std::uint32_t& w : g_warp_syncs) ++w;
}

void warp_sync(unsigned warp) { ++g_warp_syncs[warp]; }

bool has_finding() { return !g_finding.empty(); }

std::string take_finding() {
    std::string f;
    f.swap(g_finding);
    return f;
}

void on_access(const void* address, std::size_t size, bool writes, const void* pc) {
    access(address, size, writes, pc);
}

}  // namespace kivo::sim::check

#include "kivo_sim_check_hooks.h"
