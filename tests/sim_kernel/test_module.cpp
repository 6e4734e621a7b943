// A small module that takes something from every allocator and kernel registry at load and
// gives it all back at unload.
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/highmem.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/sysrq.h>
#include <linux/timer.h>
#include <linux/vmalloc.h>
#include <asm/io.h>

// Load fills the static struct s with one handle after another, and unload releases what it finds
// there, largely in reverse order. Unload tests none of the handles, so it relies on a load that
// ran to the end. The callbacks do nothing, since only their registration matters. The debug
// parameter is copied out at load so that code outside the module can see which value arrived.
static int debug = 0;
module_param(debug, int, 0444);
MODULE_PARM_DESC(debug, "debug print level");
static unsigned int SmartPollInterval = 900;
module_param(SmartPollInterval, uint, 0444);
MODULE_PARM_DESC(SmartPollInterval, "SMART poll interval in seconds");
MODULE_LICENSE("Proprietary");

// -1 differs from the parameter's default of 0, so it shows that init has not run.
int simtestmod_debug_seen = -1;

static struct {
    void* km;
    void* vm;
    void* dma;
    dma_addr_t dma_handle;
    struct page* pages;
    unsigned long free_pages;
    kmem_cache_t* cache;
    void* obj;
    struct pci_dev* pdev;
    void* regs;
    struct proc_dir_entry* proc;
    struct timer_list timer;
    struct page* high;
    void* high_map;
    struct tasklet_struct tasklet;
} s;

static irqreturn_t testmod_isr(int, void*, struct pt_regs*) { return IRQ_NONE; }
static void testmod_timer(unsigned long) {}
static void testmod_tasklet(unsigned long) {}
static void testmod_key(int, struct pt_regs*, struct tty_struct*) {}
static struct sysrq_key_op testmod_op = {testmod_key, "test", "test", 0};

static int __init testmod_init(void) {
    simtestmod_debug_seen = debug;
    s.km = kmalloc(300, GFP_KERNEL);
    // One byte over three pages forces a fourth.
    s.vm = vmalloc(3 * PAGE_SIZE + 1);
    // Larger than one 4096-byte page. The free call must repeat the same size.
    s.dma = dma_alloc_coherent(nullptr, 5000, &s.dma_handle, GFP_KERNEL);
    s.pages = alloc_pages(GFP_KERNEL, 2);
    s.free_pages = __get_free_pages(GFP_KERNEL, 1);
    s.cache = kmem_cache_create("testmod", 96, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    // A failed cache leaves obj null, so the check below covers both.
    s.obj = s.cache ? kmem_cache_alloc(s.cache, GFP_KERNEL) : nullptr;
    s.pdev = pci_get_device(0x182f, PCI_ANY_ID, nullptr);
    if (!s.km || !s.vm || !s.dma || !s.pages || !s.free_pages || !s.obj || !s.pdev) return -ENOMEM;
    s.regs = ioremap(pci_resource_start(s.pdev, 0), 4096);
    if (!s.regs) return -ENOMEM;
    // A shared interrupt needs a unique non-null id, and free_irq finds the handler by the same
    // &s.
    if (request_irq(s.pdev->irq, testmod_isr, SA_SHIRQ, "testmod", &s)) return -EBUSY;
    s.proc = create_proc_entry("testmod", 0, nullptr);
    init_timer(&s.timer);
    s.timer.function = testmod_timer;
    s.timer.expires = jiffies + 100 * HZ;
    add_timer(&s.timer);
    s.high = alloc_page(GFP_HIGHUSER);
    s.high_map = kmap(s.high);
    register_sysrq_key('t', &testmod_op);
    tasklet_init(&s.tasklet, testmod_tasklet, 0);
    tasklet_schedule(&s.tasklet);
    return 0;
}

static void __exit testmod_exit(void) {
    // Waits for the scheduled tasklet, whose code and struct belong to this module.
    tasklet_kill(&s.tasklet);
    unregister_sysrq_key('t', &testmod_op);
    kunmap(s.high);
    __free_page(s.high);
    // Also waits for a handler that is already running.
    del_timer_sync(&s.timer);
    remove_proc_entry("testmod", nullptr);
    free_irq(s.pdev->irq, &s);
    iounmap(s.regs);
    pci_dev_put(s.pdev);
    kmem_cache_free(s.cache, s.obj);
    kmem_cache_destroy(s.cache);
    free_pages(s.free_pages, 1);
    __free_pages(s.pages, 2);
    dma_free_coherent(nullptr, 5000, s.dma, s.dma_handle);
    vfree(s.vm);
    kfree(s.km);
}

module_init(testmod_init);
module_exit(testmod_exit);
