// Cost of one exchange through the i2c-dev port, without the kernel: the
// port alone (building the message list, the seam call, the result), the
// adapter calls on top of it, and the same on the tests' fake kernel with
// the card model executing the messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdlib>
#include <memory>

#include "fake_bus.h"
#include "i2cdev/i2cdev_sys.h"
#include "korvan.h"
#include "port.h"

namespace {

// A kernel that accepts everything and carries out nothing: what remains
// is the port's own work.
int null_open(const char *, int) { return 100; }
int null_close(int) { return 0; }
int null_flock(int, int) { return 0; }
int null_lock(int, int, struct flock *lock) {
    lock->l_type = F_UNLCK;
    return 0;
}
int null_ioctl(int, unsigned long request, unsigned long arg) {
    if (request == I2C_FUNCS) *reinterpret_cast<unsigned long *>(arg) = I2C_FUNC_I2C;
    if (request == I2C_RDWR) return int(reinterpret_cast<const i2c_rdwr_ioctl_data *>(arg)->nmsgs);
    return 0;
}

std::unique_ptr<korvan::Port> null_port(const char *text, benchmark::State &state) {
    korvan::i2cdev::sys_calls() = {null_open, null_ioctl, null_close, null_flock, null_lock};
    korvan::Outcome why;
    auto port = korvan::make_i2cdev_port(text, why);
    if (!port || port->open().status != KORVAN_OK) state.SkipWithError("the port did not open");
    return port;
}

void PortQuery(benchmark::State &state, const char *text) {
    auto port = null_port(text, state);
    const uint8_t cmd = 0x05;
    uint8_t reply[6];
    for (auto _ : state) {
        korvan::Outcome o = port->transfer(&cmd, 1, reply, sizeof reply);
        benchmark::DoNotOptimize(o.status);
    }
    port.reset();
    korvan::i2cdev::sys_calls() = korvan::i2cdev::real_sys_calls();
}
BENCHMARK_CAPTURE(PortQuery, one_bus, "/dev/i2c-1");
BENCHMARK_CAPTURE(PortQuery, slot_register, "/dev/i2c-1,slotreg=0x70");

void PortSet(benchmark::State &state) {
    auto port = null_port("/dev/i2c-1", state);
    const uint8_t set[3] = {0x0A, 0x7B, 0x00};
    for (auto _ : state) {
        korvan::Outcome o = port->transfer(set, 3, nullptr, 0);
        benchmark::DoNotOptimize(o.status);
    }
    port.reset();
    korvan::i2cdev::sys_calls() = korvan::i2cdev::real_sys_calls();
}
BENCHMARK(PortSet);

// KORVAN_Send (held) + KORVAN_Receive, as the driver makes a query.
void AdapterQuery(benchmark::State &state, bool with_card) {
    if (with_card) {
        fake::install();
        fake::state().log_calls = false;
        fake::add_card(fake::add_bus("/dev/i2c-1"), 0x40);
    } else {
        korvan::i2cdev::sys_calls() = {null_open, null_ioctl, null_close, null_flock, null_lock};
    }
    setenv("KORVAN_PORT", "/dev/i2c-1", 1);
    unsetenv("KORVAN_TRACE");
    if (KORVAN_Open() != KORVAN_OK) state.SkipWithError(KORVAN_ErrorMessage());
    const uint8_t cmd = 0x05;
    uint8_t reply[6];
    for (auto _ : state) {
        int32_t st = KORVAN_Send(1, &cmd, 1, 0);
        st |= KORVAN_Receive(1, reply, sizeof reply, 1);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(reply);
    }
    setenv("KORVAN_PORT", "sim", 1);
    KORVAN_Open();  // closes the i2c-dev port through the calls that opened it
    korvan::i2cdev::sys_calls() = korvan::i2cdev::real_sys_calls();
}
BENCHMARK_CAPTURE(AdapterQuery, null_kernel, false);
BENCHMARK_CAPTURE(AdapterQuery, fake_kernel_with_card, true);

}  // namespace

BENCHMARK_MAIN();
