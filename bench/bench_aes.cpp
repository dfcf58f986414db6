// The AES format's cipher: the key derivation of one member (PBKDF2-HMAC-SHA1,
// 1,000 iterations) and the decryption with its MAC over 32 KB pieces, as a
// decoder's input would come, for each key strength.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode/aes_crypt.h"

int main()
{
#if QELVO_HAVE_NETTLE
    aes_state *st = aes_state_new();
    if (!st)
        return 1;
    const uint8_t password[] = "correct horse battery staple";
    const uint8_t salt[AES_SALT_MAX] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> data(32768, 0x5A);
    const int pieces = 8192;    // 256 MB
    for (int strength = 1; strength <= 3; ++strength) {
        const int keys = 200;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < keys; ++i)
            aes_derive(*st, strength, password, sizeof password - 1, salt);
        double derive = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        aes_set_keys(*st, strength);
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < pieces; ++i)
            aes_decrypt(*st, data.data(), data.size());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint8_t code[AES_CODE_LEN] = {};
        aes_finish(*st, code);
        double mb = static_cast<double>(pieces) * data.size() / (1024.0 * 1024.0);
        std::printf("AES-%d  key derivation %6.3f ms   decryption + MAC %7.0f MB/s\n",
                    64 * (strength + 1), 1000.0 * derive / keys, mb / s);
    }
    aes_state_free(st);
    return 0;
#else
    std::printf("built without nettle: no AES cipher\n");
    return 0;
#endif
}
