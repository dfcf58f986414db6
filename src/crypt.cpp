// Traditional ZIP decryption and the password dialogue.
#include "qelvo.h"

int newzip;

void init_keys(const char *)
{
}

void update_keys(int)
{
}

int decrypt_byte()
{
    return 0;
}

int decrypt()
{
    return 1;   // not built yet
}
