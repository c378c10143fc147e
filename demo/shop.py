PRICES = {"tea": 2.0, "cake": 3.5}


class Till:
    def __init__(self):
        self.sold = []

    def sell(self, item):
        self.sold.append(item)

    def report(self):
        return f"{len(self.sold)} sold"
