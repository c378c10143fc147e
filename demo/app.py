"""A small running program: it sells one item every half second and prints the till."""
import time

import shop

till = shop.Till()
for _ in range(40):
    till.sell("tea")
    print(till.report(), flush=True)
    time.sleep(0.5)
