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
//   - an out-of-bounds access: the guard bytes before or after an array;
// and, for a launch made inside a library entry that declared its buffers (EntryBuffers), of global memory:
//   - a write to an input, or to device memory (a cudaMalloc allocation) outside the outputs: past an output's
//     extent, or to a buffer the entry was not given (the host memory that code inlined into a kernel may
//     allocate is not checked);
//   - a read of an output byte that nothing of the entry's call has written yet.
// Blocks run one at a time in this mode (static shared arrays), so the state is global. Each 4-byte unit of the
// writable segment of a module that holds shared arrays has a shadow entry (mapped lazily, touched only for
// the arrays).
#include "check.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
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
#include "machine.h"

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

}  // namespace

// ---- The buffers of the running entry call -------------------------------------------------------------

struct EntryBuffers::State {
    struct Buffer {
        const char* name;
        std::uintptr_t base;
        std::size_t bytes, element;
        bool output;
        std::vector<unsigned char> written;  // outputs: one flag per byte
    };
    const char* entry;
    std::vector<Buffer> buffers;
    State* enclosing;
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;  // the span of the buffers

    void add(Buffer b) {
        lo = std::min(lo, b.base);
        hi = std::max(hi, b.base + b.bytes);
        buffers.push_back(std::move(b));
    }
};

namespace {

using EntryState = EntryBuffers::State;

thread_local EntryState* t_innermost_entry = nullptr;  // of the calling host thread

// The host thread that runs a kernel thread now (0: none), and whether it is inside the checker: the checks
// apply to kernel code only, not to other host threads' instrumented code, nor to the library code that the
// checker itself calls (template functions that it shares with the instrumented sources).
std::atomic<pthread_t> g_kernel_host{0};
bool g_in_checker = false;

// The running block: set by the scheduler, one block at a time.
std::uint32_t g_block = 0;
int g_thread = -1;
EntryState* g_entry = nullptr;  // the buffers of the entry call that launched the block, or null
std::uintptr_t g_stack = 0;     // the running thread's stack
std::size_t g_stack_bytes = 0;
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

// The running thread's access to `size` bytes at `address`, in the writable segment that `shadow` covers:
// checked where they lie in a registered array or its guards.
void shared_access(const Shadow& shadow, std::uintptr_t address, std::size_t size, bool writes, const void* pc) {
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

std::string buffer_name(const EntryState::Buffer& b) {
    std::ostringstream s;
    s << (b.output ? "the output " : "the input ") << b.name << " (" << b.bytes / b.element << " elements of "
      << b.element << " bytes)";
    return s.str();
}

// Where `address` lies relative to the entry's buffer nearest to it.
std::string nearest_buffer(const EntryState& entry, std::uintptr_t address) {
    const EntryState::Buffer* nearest = nullptr;
    std::uintptr_t best = UINTPTR_MAX;
    for (const EntryState::Buffer& b : entry.buffers) {
        const std::uintptr_t distance = address < b.base ? b.base - address : address - (b.base + b.bytes);
        if (distance < best) {
            best = distance;
            nearest = &b;
        }
    }
    if (nearest == nullptr) return "no buffer declared";
    std::ostringstream s;
    if (address < nearest->base) {
        s << best << " bytes before " << buffer_name(*nearest);
    } else if (address < nearest->base + nearest->bytes) {
        s << "ending " << best << " bytes past the end of " << buffer_name(*nearest);
    } else {
        s << best << " bytes past the end of " << buffer_name(*nearest) << " (element "
          << (address - nearest->base) / nearest->element << ")";
    }
    return s.str();
}

// The findings about global memory, out of the checks' way.
[[gnu::noinline, gnu::cold]] void write_outside(const EntryState& entry, std::uintptr_t address, std::size_t size,
                                                const void* pc) {
    std::ostringstream s;
    s << "write outside the buffers " << entry.entry << " was given: " << thread_name(unsigned(g_thread)) << " writes "
      << size << " bytes at " << where(pc) << ", " << nearest_buffer(entry, address);
    find(s.str());
}

[[gnu::noinline, gnu::cold]] void write_to_input(const EntryState& entry, const EntryState::Buffer& b,
                                                 std::uintptr_t address, const void* pc) {
    std::ostringstream s;
    s << "write to " << buffer_name(b) << " of " << entry.entry << ", element " << (address - b.base) / b.element
      << ": " << thread_name(unsigned(g_thread)) << " writes it at " << where(pc);
    find(s.str());
}

[[gnu::noinline, gnu::cold]] void read_unwritten(const EntryState& entry, const EntryState::Buffer& b,
                                                 std::uintptr_t address, const void* pc) {
    std::ostringstream s;
    s << "read of element " << (address - b.base) / b.element << " of " << buffer_name(b) << " of " << entry.entry
      << " before anything of this call wrote it: " << thread_name(unsigned(g_thread)) << " reads it at "
      << where(pc);
    find(s.str());
}

// The running thread's access to global memory: checked against the buffers of the entry call that launched
// the block.
void global_access(std::uintptr_t address, std::size_t size, bool writes, const void* pc) {
    EntryState& entry = *g_entry;
    // Most accesses outside the buffers are reads of the kernel's arguments: one comparison rejects them.
    if (!writes && (address < entry.lo || address >= entry.hi)) return;
    EntryState::Buffer* within = nullptr;
    for (EntryState::Buffer& b : entry.buffers) {
        if (address >= b.base && address + size <= b.base + b.bytes && (within == nullptr || b.output)) within = &b;
    }
    if (within == nullptr) {
        // Reads of constants and kernel arguments, and writes to the host's memory, are not the entry's.
        if (writes && in_device_allocation(reinterpret_cast<const void*>(address))) {
            write_outside(entry, address, size, pc);
        }
        return;
    }
    EntryState::Buffer& b = *within;
    if (!b.output) {
        if (writes) write_to_input(entry, b, address, pc);
        return;
    }
    unsigned char* flags = b.written.data() + (address - b.base);
    if (writes) {
        std::memset(flags, 1, size);
    } else if (const void* unwritten = std::memchr(flags, 0, size)) {
        read_unwritten(entry, b, address + (static_cast<const unsigned char*>(unwritten) - flags), pc);
    }
}

// The running thread's access to `size` bytes at `pointer`.
void access(const void* pointer, std::size_t size, bool writes, const void* pc) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    // The thread's own stack, the most frequent, first.
    if (address - g_stack < g_stack_bytes) return;
    if (g_kernel_host.load(std::memory_order_relaxed) != pthread_self() || g_in_checker || !g_finding.empty()) return;
    g_in_checker = true;
    if (const Shadow* shadow = existing_shadow(address)) {
        shared_access(*shadow, address, size, writes, pc);
    } else if (g_entry != nullptr) {
        global_access(address, size, writes, pc);
    }
    g_in_checker = false;
}

}  // namespace

EntryBuffers::EntryBuffers(const char* entry) : state_(new State{entry, {}, t_innermost_entry}) {
    t_innermost_entry = state_;
}

EntryBuffers::~EntryBuffers() {
    t_innermost_entry = state_->enclosing;
    delete state_;
}

void EntryBuffers::input(const char* name, const void* base, long long count, std::size_t element) {
    if (base == nullptr || count <= 0) return;
    state_->add(
        State::Buffer{name, reinterpret_cast<std::uintptr_t>(base), std::size_t(count) * element, element, false, {}});
}

void EntryBuffers::output(const char* name, const void* base, long long count, std::size_t element) {
    if (base == nullptr || count <= 0) return;
    const std::size_t bytes = std::size_t(count) * element;
    state_->add(State::Buffer{name, reinterpret_cast<std::uintptr_t>(base), bytes, element, true,
                                            std::vector<unsigned char>(bytes, 0)});
}

const void* launching_entry() { return t_innermost_entry; }

void register_array(const void* base, std::size_t bytes, std::size_t element, std::size_t guard, int flags,
                    const char* type, const char* file, int line) {
    const auto b = reinterpret_cast<std::uintptr_t>(base);
    const bool in_checker = g_in_checker;
    g_in_checker = true;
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
    g_in_checker = in_checker;
}

void begin_block(const void* entry) {
    ++g_block;
    g_entry = static_cast<EntryState*>(const_cast<void*>(entry));
    g_barriers = 0;
    std::memset(g_warp_syncs, 0, sizeof g_warp_syncs);
    g_finding.clear();
    g_last_write = LastWrite{};
}

void begin_thread(unsigned thread, const void* stack, std::size_t stack_bytes) {
    g_thread = static_cast<int>(thread);
    g_stack = reinterpret_cast<std::uintptr_t>(stack);
    g_stack_bytes = stack_bytes;
    g_kernel_host.store(pthread_self(), std::memory_order_relaxed);
    g_last_write = LastWrite{};
}
void end_thread() {
    g_thread = -1;
    g_kernel_host.store(0, std::memory_order_relaxed);
}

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
