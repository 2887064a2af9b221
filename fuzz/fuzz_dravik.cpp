// Bytes from the controller board's serial line, fed to the packet decoder one at a time.
#include "fuzz/fuzz_support.h"

#include "measurement/dravik/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Dravik::PacketCodec codec;
    for (std::size_t i = 0; i < size; ++i) {
        const int result = codec.decode(data[i]);
        if (result == Dravik::PacketCodec::kPacketComplete) {
            (void)codec.payload().size();
        } else if (result == Dravik::PacketCodec::kDecodeError) {
            (void)codec.errorText().size();
        }
    }
    // A packet the encoder makes of the same bytes decodes whole at any point in the stream.
    if (size > 0 && size <= 65535) {
        Dravik::PacketCodec sender;
        Dravik::PacketCodec receiver;
        const QByteArray payload = Fuzz::bytes(data, size);
        const QByteArray frame = sender.encode(payload);
        int last = 0;
        for (const char byte : frame) {
            last = receiver.decode(static_cast<std::uint8_t>(byte));
        }
        if (last != Dravik::PacketCodec::kPacketComplete || receiver.payload() != payload) {
            __builtin_trap();
        }
    }
    return 0;
}
